// SiteEditWindow: the editor of one site of the site list, opened modal over the main window.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "manager/core/site_list.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace kovra::manager {

const WindowTable& SiteEditWindowTable();

class ControlBinder;

// The window's controls that its code uses, bound once after the window is built.
struct SiteEditHandles {
  QLineEdit* name = nullptr;
  QLineEdit* host = nullptr;
  QLineEdit* port = nullptr;
  QLineEdit* folder = nullptr;
  QPushButton* browse = nullptr;
  QLineEdit* default_pages = nullptr;
  QCheckBox* use_ssl = nullptr;
  QComboBox* certificate = nullptr;
  QCheckBox* allow_plugins = nullptr;
  QPushButton* save = nullptr;
  QPushButton* cancel = nullptr;

  void Bind(ControlBinder& bind);
};

class SiteEditWindow : public QDialog {
  Q_OBJECT

 public:
  // Fills the boxes from row (the list's values, not the file's) and offers the certificates of
  // the settings file.
  SiteEditWindow(ManagerContext& context, const SiteListRow& row, QWidget* owner);

 private:
  void ToggleSiteSsl();
  void BrowseSiteFolder();
  void SaveVirtualHost();

  ManagerContext& context_;
  SiteEditHandles controls_;
  SiteListRow row_;
  std::vector<std::string> certificate_names_;  // the choices as the settings file has them
};

// Selects the first item of combo whose text begins with text, letter case ignored; none when no
// item does.
void SelectComboString(QComboBox* combo, const QString& text);

}  // namespace kovra::manager
