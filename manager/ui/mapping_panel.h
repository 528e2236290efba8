// What the two lists of the mappings page share (the MIME list and the handler mappings): the list
// filled from its file, the pop-up menu over the selection, the delete with its question and the
// editor window's round trip. Each list brings what differs: how its file is read and written,
// its editor's second control and its texts.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <vector>

#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QLineEdit;
class QPoint;
class QComboBox;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kovra::manager {

class ControlBinder;
struct MappingMenu;
struct MappingsPageHandles;

// The texts by which the two lists differ.
struct MappingPanelTexts {
  const char* manage_title;     // the delete's message boxes
  const char* mapping;          // what one row is called: "请选择一个<mapping>再进行操作。"
  const char* delete_question;  // before "<extension> <-> <value> 吗？"
  const char* deleted;          // after a delete
  bool restart_after_delete;    // a delete restarts the service (else the operator does it)
};

// The controls of the page that a list takes.
struct MappingPanelControls {
  QTreeWidget* list;
  QPushButton* add;
  QPushButton* remove;
};

// Where the two editor windows differ; they share the rest of their table (MappingEditorTable).
struct MappingEditorLayout {
  const char* class_name;
  const char* caption;  // "#" is "新建" or "编辑"
  int picture_left;     // the explanation stands beside the picture
  const char* explanation;
  int extension_left;   // the "." stands just before the extension box
  int extension_top;
  int value_label_left;
  int value_label_width;
  const char* value_label;
  ControlKind value_kind;  // the box of the mapping's value: the MIME type or the handler
  const char* value_name;
  int value_left;
  int value_width;
};
WindowTable MappingEditorTable(const MappingEditorLayout& layout);
const WindowTable& MimeMappingWindowTable();
const WindowTable& HandlerMappingWindowTable();

// An editor's controls, bound once after each editor is built; value is a line edit (the MIME
// type) or a combo box (the handler).
struct MappingEditorHandles {
  const char* value_name = nullptr;  // set before binding
  QLineEdit* extension = nullptr;
  QWidget* value = nullptr;
  QPushButton* save = nullptr;
  QPushButton* cancel = nullptr;

  void Bind(ControlBinder& bind);
};

class MappingPanel : public QObject {
 public:
  void Load();
  // A new mapping, or (edit_mode) the selected one; nothing without a selection in edit mode.
  void OpenEditor(bool edit_mode);
  void DeleteSelected();
  QDialog* editor() const { return editor_; }

 protected:
  MappingPanel(ManagerContext& context, const MappingPanelControls& controls, const MappingMenu& menu,
               const MappingPanelTexts& texts, const WindowTable& editor_table, const char* value_box, QWidget* page);

  // The rows of the file (extension, value), kept for the editor's checks; a file that cannot be
  // read has said so in a box.
  virtual std::vector<QStringList> ReadRows() = 0;
  // Fills the value box of an editor just built (the handler's choices).
  virtual void PrepareValueBox(QWidget* /*value*/) {}
  // Puts the selected row's value into the value box.
  virtual void ShowRowValue(QWidget* value, const QString& text) = 0;
  // Checks and writes what the editor holds; false, after its box, keeps the editor open.
  virtual bool SaveEditor(const QString& extension, QWidget* value, bool edit_mode) = 0;
  // Removes the extension's mapping from the file; false after its own box.
  virtual bool RemoveFromFile(const QString& extension) = 0;

  ManagerContext& context_;

 private:
  void ShowMenu(const QPoint& position);

  QTreeWidget* list_;
  const MappingMenu& menu_;
  const MappingPanelTexts& texts_;
  const WindowTable& editor_table_;
  const char* value_box_;  // the one control the two editor tables name differently
  QPointer<QDialog> editor_;
  MappingEditorHandles editor_controls_;  // of editor_
};

// The two lists of the mappings page, owned by `page`.
MappingPanel* CreateMimeMappings(ManagerContext& context, const MappingsPageHandles& controls,
                                 const MappingMenu& menu, QWidget* page);
MappingPanel* CreateHandlerMappings(ManagerContext& context, const MappingsPageHandles& controls,
                                    const MappingMenu& menu, QWidget* page);

}  // namespace kovra::manager
