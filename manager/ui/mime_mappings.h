// The MIME list of the mappings page (group "MIME 映射") and its editor window MimeMappingWindow:
// load, add, edit, delete and the pop-up menu "MIME映射".
#pragma once

#include <QObject>
#include <QDialog>
#include <QPointer>

#include <vector>

#include "manager/core/mime_map_file.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kovra::manager {

class ControlBinder;
struct MappingMenu;
struct MappingsPageHandles;

const WindowTable& MimeMappingWindowTable();

// The editor's controls, bound once after each editor is built.
struct MimeMappingWindowHandles {
  QLineEdit* extension = nullptr;
  QLineEdit* type = nullptr;
  QPushButton* save = nullptr;
  QPushButton* cancel = nullptr;

  void Bind(ControlBinder& bind);
};

class MimeMappings : public QObject {
 public:
  // The group box's controls of the mappings page (a child of `page`) and the menu "MIME映射".
  MimeMappings(ManagerContext& context, const MappingsPageHandles& controls, const MappingMenu& menu, QWidget* page);

  void Load();                    // LoadMimeList
  void OpenEditor(bool edit_mode);  // NewMimeMapping / EditMimeMapping
  void DeleteSelected();          // DeleteMimeMapping
  QDialog* editor() const { return editor_; }

 private:
  void ShowMenu(const QPoint& position);
  void Save(bool edit_mode);
  std::string Path() const;

  ManagerContext& context_;
  QTreeWidget* list_;
  const MappingMenu& menu_;
  std::vector<MimePair> loaded_;
  QPointer<QDialog> editor_;
  MimeMappingWindowHandles editor_controls_;  // of editor_
};

}  // namespace kovra::manager
