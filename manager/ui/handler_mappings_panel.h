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

class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kovra::manager {

class ControlBinder;
struct MappingMenu;
struct MappingsPageHandles;

const WindowTable& HandlerMappingWindowTable();

// The editor's controls, bound once after each editor is built.
struct HandlerMappingWindowHandles {
  QLineEdit* extension = nullptr;
  QComboBox* plugin = nullptr;
  QPushButton* save = nullptr;
  QPushButton* cancel = nullptr;

  void Bind(ControlBinder& bind);
};

class HandlerMappingsPanel : public QObject {
 public:
  // The group box's controls of the mappings page (a child of `page`) and the menu "模块映射".
  HandlerMappingsPanel(ManagerContext& context, const MappingsPageHandles& controls, const MappingMenu& menu,
                       QWidget* page);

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
  const MappingMenu& menu_;
  std::vector<HandlerMapping> loaded_;
  QPointer<QDialog> editor_;
  HandlerMappingWindowHandles editor_controls_;  // of editor_
};

}  // namespace kovra::manager
