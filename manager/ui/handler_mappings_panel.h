// The handler-mapping list of the mappings page (group "模块映射") and its editor window
// HandlerMappingWindow: load, add, edit, delete and the pop-up menu "模块映射".
#pragma once

#include <QObject>
#include <QDialog>
#include <QPointer>

#include <vector>

#include "manager/core/handler_mappings.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QMenu;
class QTreeWidget;

namespace kovra::manager {

// The editor's table; its controls are found by these names: "ExtensionEdit", "PluginCombo",
// "SaveButton", "CancelButton".
const WindowTable& HandlerMappingWindowTable();

class HandlerMappingsPanel : public QObject {
 public:
  HandlerMappingsPanel(ManagerContext& context, QWidget* page);

  void Load();                      // LoadHandlerMappingList
  void OpenEditor(bool edit_mode);  // NewHandlerMapping / EditHandlerMapping
  void DeleteSelected();            // DeleteHandlerMapping
  QDialog* editor() const { return editor_; }

 private:
  void ShowMenu(const QPoint& position);
  void Save(bool edit_mode);
  std::string Path() const { return context_.config_path.toStdString(); }

  ManagerContext& context_;
  QTreeWidget* list_;
  QMenu* menu_;
  std::vector<HandlerMapping> loaded_;
  QPointer<QDialog> editor_;
};

}  // namespace kovra::manager
