#include "manager/ui/handler_mappings_panel.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "manager/ui/main_window.h"
#include "manager/ui/mapping_editor_dialog.h"
#include "manager/ui/message_box.h"
#include "manager/ui/plugin_choice_source.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

const char kEditorTitle[] = "添加模块映射";
const char kManageTitle[] = "模块映射管理";

QString RefusalText(HandlerMappingRefusal refusal, const QString& extension) {
  switch (refusal) {
    case HandlerMappingRefusal::kNoHandler:
      return "请选择一个处理模块。";
    case HandlerMappingRefusal::kEmptyExtension:
      return "请输入扩展名。";
    case HandlerMappingRefusal::kUnwritableExtension:
      return "扩展名不能包含“,”“=”或换行，不能以“;”或“[”开头，也不能是 reg_ext。";
    case HandlerMappingRefusal::kUnwritableHandler:
      return "处理模块的名称不能包含换行。";
    case HandlerMappingRefusal::kDuplicate:
      return "检测到重复项目：" + extension;
    case HandlerMappingRefusal::kNone:
      break;
  }
  return {};
}

}  // namespace

const WindowTable& HandlerMappingWindowTable() {
  static const WindowTable table{
      "HandlerMappingWindow",
      "#模块映射",
      264,
      184,
      {
          {K::Picture, "Picture", "", 11, 10, 32, 32},
          {K::Label, "Label1", "", 48, 8, 200, 59,
           "模块映射可以将指定扩展名与处理插件(模块)对应起来，插件会处理该扩展名的请求。"},
          {K::Label, "Label2", "", 13, 70, 48, 16, "扩展名："},
          {K::Label, "Label3", "", 74, 71, 14, 16, "."},
          {K::Edit, "ExtensionEdit", "", 88, 70, 64, 20},
          {K::Label, "Label4", "", 13, 94, 59, 16, "处理模块："},
          {K::ComboBox, "PluginCombo", "", 72, 92, 176, 20},
          {K::Button, "SaveButton", "", 80, 120, 80, 24, "保存(&S)"},
          {K::Button, "CancelButton", "", 168, 120, 80, 24, "取消(&C)"},
      }};
  return table;
}

void HandlerMappingWindowHandles::Bind(ControlBinder& bind) {
  bind(extension, "ExtensionEdit");
  bind(plugin, "PluginCombo");
  bind(save, "SaveButton");
  bind(cancel, "CancelButton");
}

HandlerMappingsPanel::HandlerMappingsPanel(ManagerContext& context, const MappingsPageHandles& controls,
                                           const MappingMenu& menu, QWidget* page)
    : QObject(page), context_(context), list_(controls.handler_list), menu_(menu) {
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, &HandlerMappingsPanel::ShowMenu);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OpenEditor(true); });
  connect(controls.handler_add, &QPushButton::clicked, this, [this] { OpenEditor(false); });
  connect(controls.handler_remove, &QPushButton::clicked, this, &HandlerMappingsPanel::DeleteSelected);
  connect(menu_.edit, &QAction::triggered, this, [this] { OpenEditor(true); });
  connect(menu_.remove, &QAction::triggered, this, &HandlerMappingsPanel::DeleteSelected);
  connect(menu_.add, &QAction::triggered, this, [this] { OpenEditor(false); });
  connect(menu_.refresh, &QAction::triggered, this, &HandlerMappingsPanel::Load);
}

void HandlerMappingsPanel::Load() {
  const HandlerMappingList list = ReadHandlerMappings(Path());
  // A list without extensions shows no rows: the list always shows what the file holds.
  loaded_.clear();
  list_->clear();
  for (const std::string& extension : list.missing_handlers) {
    ShowMessage("无法加载处理映射：" + Text(extension), MB_ICONERROR, "Error");
  }
  for (const HandlerMapping& mapping : list.mappings) {
    AppendMappingRow(list_, {Text(mapping.extension), Text(mapping.handler)});
    loaded_.push_back(mapping);
  }
}

void HandlerMappingsPanel::OpenEditor(bool edit_mode) {
  QTreeWidgetItem* row = SelectedRow(list_);
  if (edit_mode && row == nullptr) return;
  QDialog* editor = CreateEditorDialog(context_, HandlerMappingWindowTable(), edit_mode ? "编辑" : "新建", "Picture");
  editor_ = editor;
  editor_controls_ = BindControls<HandlerMappingWindowHandles>(editor, HandlerMappingWindowTable().controls);
  QComboBox* choices = editor_controls_.plugin;
  choices->addItems(PluginChoices());
  if (choices->count() > 0) choices->setCurrentIndex(0);
  if (edit_mode) {
    QLineEdit* extension = editor_controls_.extension;
    extension->setText(row->text(0));
    extension->setEnabled(false);
    for (int i = 0; i < choices->count(); ++i) {
      if (choices->itemText(i) == row->text(1)) choices->setCurrentIndex(i);
    }
  }
  connect(editor_controls_.save, &QPushButton::clicked, this, [this, edit_mode] { Save(edit_mode); });
  connect(editor_controls_.cancel, &QPushButton::clicked, editor, &QDialog::close);
  editor->show();
}

void HandlerMappingsPanel::Save(bool edit_mode) {
  QComboBox* choices = editor_controls_.plugin;
  const QString handler = choices->currentIndex() < 0 ? QString() : choices->currentText();
  const QString extension = editor_controls_.extension->text();
  const HandlerMappingRefusal refusal = CheckHandlerMapping(Utf8(extension), Utf8(handler), edit_mode, loaded_);
  if (refusal != HandlerMappingRefusal::kNone) {
    ShowMessage(RefusalText(refusal, extension), MB_ICONERROR, kEditorTitle);
    return;
  }
  if (!SaveHandlerMapping(Path(), Utf8(extension), Utf8(handler), edit_mode).ok()) {
    ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kEditorTitle);
    Load();
    return;
  }
  context_.RestartServiceAfterChange();
  ShowMessage("添加模块映射成功。", MB_ICONINFORMATION, kEditorTitle);
  Load();
  editor_->close();
}

void HandlerMappingsPanel::DeleteSelected() {
  QTreeWidgetItem* row = SelectedRow(list_);
  if (row == nullptr) {
    ShowMessage("请选择一个模块映射再进行操作。", MB_ICONINFORMATION, kManageTitle);
    return;
  }
  if (list_->topLevelItemCount() == 0) {
    ShowMessage("当前没有任何模块映射。", MB_ICONINFORMATION, kManageTitle);
    return;
  }
  const QString question = "你确定要删除映射：" + row->text(0) + " <-> " + row->text(1) + " 吗？";
  if (ShowMessage(question, MB_YESNO | MB_ICONWARNING, kManageTitle) != IDYES) return;
  switch (DeleteHandlerMapping(Path(), Utf8(row->text(0)))) {
    case HandlerDeleteResult::kListEmpty:
      ShowMessage("出现了未知错误。", MB_ICONERROR, kManageTitle);
      return;
    case HandlerDeleteResult::kWriteFailed:
      ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kManageTitle);
      Load();
      return;
    case HandlerDeleteResult::kDeleted:
      break;
  }
  delete row;
  context_.RestartServiceAfterChange();
  ShowMessage("已经删除该映射。", MB_ICONINFORMATION, kManageTitle);
  Load();
}

void HandlerMappingsPanel::ShowMenu(const QPoint& position) {
  const bool selected = SelectedRow(list_) != nullptr;
  menu_.edit->setVisible(selected);
  menu_.remove->setVisible(selected);
  menu_.menu->popup(list_->viewport()->mapToGlobal(position));
}

}  // namespace kovra::manager
