// CertificatesPage ("证书"): the certificate list, the add sequence of dialogs, delete, the default
// certificate and the pop-up menu "SSL".
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

#include "manager/core/certificates.h"
#include "manager/ui/page.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kovra::manager {

class ControlBinder;
struct CertificateMenu;

// The page's controls that its code uses, bound once after the page is built.
struct CertificatesPageHandles {
  QTreeWidget* list = nullptr;
  QPushButton* add = nullptr;
  QPushButton* remove = nullptr;

  void Bind(ControlBinder& bind);
};

// The dialogs of the add sequence. Tests replace them; by default they are Qt's own file dialog and
// input box.
struct CertificateDialogs {
  // The chosen full path, or "" when cancelled.
  std::function<QString(QWidget* owner, const QString& title, const QString& description, const QString& pattern)>
      browse_for_file;
  // The typed text; *accepted false when cancelled. password masks the typed characters.
  std::function<QString(QWidget* owner, const QString& title, const QString& prompt, bool password, bool* accepted)>
      ask_text;
};
void SetCertificateDialogs(CertificateDialogs dialogs);  // empty members restore the defaults

class CertificatesPage : public QObject, public ManagerPage {
 public:
  explicit CertificatesPage(const PageSetup& setup);
  void Fill() override { Load(); }

  void Load();            // LoadCertificateList
  void Add();             // AddCertificate
  void DeleteSelected();  // DeleteCertificateReference
  void ToggleDefault(bool was_marked);  // ToggleDefaultCertificate
  // The certificates of the last load, in `Cert` order (the site editor offers their names).
  const std::vector<Certificate>& loaded() const { return loaded_; }

 private:
  void ShowMenu(const QPoint& position);
  bool FirstRowIsPlaceholder() const;
  // The certificate name of a row as the settings file has it.
  std::string NameOf(const QTreeWidgetItem* row) const;
  std::string Path() const { return context_.config_path.toStdString(); }

  ManagerContext& context_;
  QTreeWidget* list_;
  const CertificateMenu& menu_;
  std::vector<Certificate> loaded_;
};

}  // namespace kovra::manager
