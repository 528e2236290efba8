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

class QMenu;
class QTreeWidget;

namespace kovra::manager {

// The editor's table; its controls are found by these names: "ExtensionEdit", "TypeEdit",
// "SaveButton", "CancelButton".
const WindowTable& MimeMappingWindowTable();

class MimeMappings : public QObject {
 public:
  // page holds the group box's controls (MappingsPageControls).
  MimeMappings(ManagerContext& context, QWidget* page);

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
  QMenu* menu_;
  std::vector<MimePair> loaded_;
  QPointer<QDialog> editor_;
};

}  // namespace kovra::manager
