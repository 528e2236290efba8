/*
 * Holds the behaviour that the MIME list and the handler list share. The constructor wires the
 * list's double-click, the page's add and delete buttons and the pop-up menu's actions to
 * OpenEditor, DeleteSelected and Load. Each subclass supplies the file access and the value box
 * through the virtual hooks. Every OpenEditor builds a fresh editor from the table, binds its
 * handles, fills them and, on a successful save, reloads the list from the file before closing the
 * editor.
 */
#include "manager/ui/mapping_panel.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "manager/ui/mapping_editor_dialog.h"
#include "manager/ui/message_box.h"
#include "manager/ui/page_menus.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {

// All editors are 264 x 184 and share these positions; the layout supplies the rest. For example,
// the MIME layout's picture_left of 8 puts the explanation at 45, and its extension_left of 91
// puts the "." at 77.
WindowTable MappingEditorTable(const MappingEditorLayout& layout) {
  using K = ControlKind;
  const int value_top = 92;
  return {layout.class_name,
          layout.caption,
          264,
          184,
          {
              {K::Picture, "Picture", "", layout.picture_left, 10, 32, 32},
              {K::Label, "Label1", "", layout.picture_left + 37, 8, 200, 59, layout.explanation},
              {K::Label, "Label2", "", 13, 70, 48, 16, "扩展名："},
              {K::Label, "Label3", "", layout.extension_left - 14, 71, 14, 16, "."},
              {K::Edit, "ExtensionEdit", "", layout.extension_left, layout.extension_top, 64, 20},
              {K::Label, "Label4", "", layout.value_label_left, 94, layout.value_label_width, 16, layout.value_label},
              {layout.value_kind, layout.value_name, "", layout.value_left, value_top, layout.value_width, 20},
              {K::Button, "SaveButton", "", 80, 120, 80, 24, "保存(&S)"},
              {K::Button, "CancelButton", "", 168, 120, 80, 24, "取消(&C)"},
          }};
}

// value is found under value_name rather than a fixed name, so the same handles serve the edit box
// of one table and the combo box of the other.
void MappingEditorHandles::Bind(ControlBinder& bind) {
  bind(extension, "ExtensionEdit");
  bind(value, value_name);
  bind(save, "SaveButton");
  bind(cancel, "CancelButton");
}

// The page is the QObject parent, so the panel lives and dies with the page.
MappingPanel::MappingPanel(ManagerContext& context, const MappingPanelControls& controls, const MappingMenu& menu,
                           const MappingPanelTexts& texts, const WindowTable& editor_table, const char* value_box,
                           QWidget* page)
    : QObject(page),
      context_(context),
      list_(controls.list),
      menu_(menu),
      texts_(texts),
      editor_table_(editor_table),
      value_box_(value_box) {
  // A custom menu policy makes the list emit the click position, which ShowMenu needs for placing
  // the menu.
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, &MappingPanel::ShowMenu);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OpenEditor(true); });
  connect(controls.add, &QPushButton::clicked, this, [this] { OpenEditor(false); });
  connect(controls.remove, &QPushButton::clicked, this, &MappingPanel::DeleteSelected);
  connect(menu_.edit, &QAction::triggered, this, [this] { OpenEditor(true); });
  connect(menu_.remove, &QAction::triggered, this, &MappingPanel::DeleteSelected);
  connect(menu_.add, &QAction::triggered, this, [this] { OpenEditor(false); });
  connect(menu_.refresh, &QAction::triggered, this, &MappingPanel::Load);
}

// ReadRows has already shown its own box when the file cannot be read, and then returns no rows.
void MappingPanel::Load() {
  // A file without mappings shows no rows: the list always shows what the file holds.
  list_->clear();
  for (const QStringList& row : ReadRows()) AppendMappingRow(list_, row);
}

// The dialog is built anew on each call; editor_ and editor_controls_ always describe the most
// recent one.
void MappingPanel::OpenEditor(bool edit_mode) {
  QTreeWidgetItem* row = SelectedRow(list_);
  if (edit_mode && row == nullptr) return;
  QDialog* editor = CreateEditorDialog(context_, editor_table_, edit_mode ? "编辑" : "新建", "Picture");
  editor_ = editor;
  // The handles are reset with the value control's name set first, because Bind looks the value
  // box up under that name.
  editor_controls_ = MappingEditorHandles{.value_name = value_box_};
  ControlBinder bind(editor, editor_table_.controls);
  editor_controls_.Bind(bind);
  // The box is prepared before ShowRowValue, so a value from a row can be matched against the
  // choices just filled in.
  PrepareValueBox(editor_controls_.value);
  if (edit_mode) {
    editor_controls_.extension->setText(row->text(0));
    // In edit mode the extension is the key of the mapping being changed, so it is shown but
    // cannot be edited.
    editor_controls_.extension->setEnabled(false);
    ShowRowValue(editor_controls_.value, row->text(1));
  }
  // A failed save has already explained itself in a box and leaves the editor open. A successful
  // save reloads the list from the file, so the new or changed row appears as the file holds it.
  connect(editor_controls_.save, &QPushButton::clicked, this, [this, edit_mode] {
    if (!SaveEditor(editor_controls_.extension->text(), editor_controls_.value, edit_mode)) return;
    Load();
    editor_->close();
  });
  connect(editor_controls_.cancel, &QPushButton::clicked, editor, &QDialog::close);
  editor->show();
}

// A confirmed delete removes the mapping from the file first and drops the row only on success. It
// then optionally restarts the service and reloads the list. For example, the question reads
// "你确定要删除MIME映射：html <-> text/html 吗？".
void MappingPanel::DeleteSelected() {
  QTreeWidgetItem* row = SelectedRow(list_);
  const QString mapping = QString::fromUtf8(texts_.mapping);
  if (row == nullptr) {
    ShowMessage("请选择一个" + mapping + "再进行操作。", MB_ICONINFORMATION, texts_.manage_title);
    return;
  }
  if (list_->topLevelItemCount() == 0) {
    ShowMessage("当前没有任何" + mapping + "。", MB_ICONINFORMATION, texts_.manage_title);
    return;
  }
  const QString question = texts_.delete_question + row->text(0) + " <-> " + row->text(1) + " 吗？";
  if (ShowMessage(question, MB_YESNO | MB_ICONWARNING, texts_.manage_title) != IDYES) return;
  if (!RemoveFromFile(row->text(0))) return;
  delete row;
  if (texts_.restart_after_delete) context_.RestartServiceAfterChange();
  ShowMessage(texts_.deleted, MB_ICONINFORMATION, texts_.manage_title);
  Load();
}

// Edit and delete are hidden without a selection, while add and refresh always show. The position
// is in viewport coordinates and is mapped to the screen for popup.
void MappingPanel::ShowMenu(const QPoint& position) {
  const bool selected = SelectedRow(list_) != nullptr;
  menu_.edit->setVisible(selected);
  menu_.remove->setVisible(selected);
  menu_.menu->popup(list_->viewport()->mapToGlobal(position));
}

}  // namespace kovra::manager
