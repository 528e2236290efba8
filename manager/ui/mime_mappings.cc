#include "manager/ui/mime_mappings.h"

#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "manager/ui/main_window.h"
#include "manager/ui/mapping_editor_dialog.h"
#include "manager/ui/message_box.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

const char kEditorTitle[] = "MIME映射";
const char kManageTitle[] = "MIME管理";

QString RefusalText(MimePairRefusal refusal) {
  switch (refusal) {
    case MimePairRefusal::kEmpty:
      return "内容不可以为空。";
    case MimePairRefusal::kUnwritableExtension:
      return "扩展名不能包含“=”或换行，也不能以“;”或“[”开头。";
    case MimePairRefusal::kUnwritableType:
      return "MIME 类型不能包含“=”或换行。";
    case MimePairRefusal::kNone:
      break;
  }
  return {};
}

}  // namespace

const WindowTable& MimeMappingWindowTable() {
  static const WindowTable table{
      "MimeMappingWindow",
      "#MIME 映射",
      264,
      184,
      {
          {K::Picture, "Picture", "", 8, 10, 32, 32},
          {K::Label, "Label1", "", 45, 8, 200, 59, "MIME 类型映射用来告诉浏览器该扩展名下的数据应用怎样的方式来呈现。"},
          {K::Label, "Label2", "", 13, 70, 48, 16, "扩展名："},
          {K::Label, "Label3", "", 77, 71, 14, 16, "."},
          {K::Edit, "ExtensionEdit", "", 91, 69, 64, 20},
          {K::Label, "Label4", "", 5, 94, 70, 16, "MIME类型："},
          {K::Edit, "TypeEdit", "", 75, 92, 172, 20},
          {K::Button, "SaveButton", "", 80, 120, 80, 24, "保存(&S)"},
          {K::Button, "CancelButton", "", 168, 120, 80, 24, "取消(&C)"},
      }};
  return table;
}

void MimeMappingWindowHandles::Bind(ControlBinder& bind) {
  bind(extension, "ExtensionEdit");
  bind(type, "TypeEdit");
  bind(save, "SaveButton");
  bind(cancel, "CancelButton");
}

MimeMappings::MimeMappings(ManagerContext& context, const MappingsPageHandles& controls, const MappingMenu& menu,
                           QWidget* page)
    : QObject(page), context_(context), list_(controls.mime_list), menu_(menu) {
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, &MimeMappings::ShowMenu);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OpenEditor(true); });
  connect(controls.mime_add, &QPushButton::clicked, this, [this] { OpenEditor(false); });
  connect(controls.mime_remove, &QPushButton::clicked, this, &MimeMappings::DeleteSelected);
  connect(menu_.edit, &QAction::triggered, this, [this] { OpenEditor(true); });
  connect(menu_.remove, &QAction::triggered, this, &MimeMappings::DeleteSelected);
  connect(menu_.add, &QAction::triggered, this, [this] { OpenEditor(false); });
  connect(menu_.refresh, &QAction::triggered, this, &MimeMappings::Load);
}

std::string MimeMappings::Path() const { return MimeTypesPath(Utf8(context_.program_folder)); }

void MimeMappings::Load() {
  const MimeFile file = ReadMimeFile(Path());
  loaded_.clear();
  list_->clear();
  if (file.kind == MimeFileKind::kNotMimeMap) {
    ShowMessage("无法加载MIME配置文件：" + Text(Path()), MB_ICONERROR, "Error");
    return;
  }
  for (const MimePair& pair : file.pairs) {
    AppendMappingRow(list_, {Text(pair.extension), Text(pair.content_type)});
    loaded_.push_back(pair);
  }
}

void MimeMappings::OpenEditor(bool edit_mode) {
  QTreeWidgetItem* row = SelectedRow(list_);
  if (edit_mode && row == nullptr) return;
  QDialog* editor = CreateEditorDialog(context_, MimeMappingWindowTable(), edit_mode ? "编辑" : "新建", "Picture");
  editor_ = editor;
  editor_controls_ = BindControls<MimeMappingWindowHandles>(editor, MimeMappingWindowTable().controls);
  if (edit_mode) {
    editor_controls_.extension->setText(row->text(0));
    editor_controls_.extension->setEnabled(false);
    editor_controls_.type->setText(row->text(1));
  }
  connect(editor_controls_.save, &QPushButton::clicked, this, [this, edit_mode] { Save(edit_mode); });
  connect(editor_controls_.cancel, &QPushButton::clicked, editor, &QDialog::close);
  editor->show();
}

void MimeMappings::Save(bool edit_mode) {
  const QString extension = editor_controls_.extension->text();
  const QString type = editor_controls_.type->text();
  const MimePairRefusal refusal = CheckMimePair(Utf8(extension), Utf8(type));
  if (refusal != MimePairRefusal::kNone) {
    ShowMessage(RefusalText(refusal), MB_ICONERROR, kEditorTitle);
    return;
  }
  const MimeSaveResult result = SaveMimePair(Path(), Utf8(extension), Utf8(type), edit_mode);
  switch (result) {
    case MimeSaveResult::kNotMimeMap:
      ShowMessage("发生了未知错误，配置文件存在错误！", MB_ICONERROR, kEditorTitle);
      return;
    case MimeSaveResult::kWriteFailed:
      ShowMessage("无法写入MIME配置文件：" + Text(Path()), MB_ICONERROR, kEditorTitle);
      return;
    case MimeSaveResult::kWroteWholeFile:
    case MimeSaveResult::kWroteKey:
      break;
  }
  if (result == MimeSaveResult::kWroteWholeFile || (!edit_mode && loaded_.empty())) {
    // The server had no pairs to lose; the operator restarts it when ready.
    ShowMessage("MIME映射添加成功。\r\n重新启动服务即可生效。", MB_ICONINFORMATION, kEditorTitle);
  } else {
    context_.RestartServiceAfterChange();
    ShowMessage("MIME映射修改成功。", MB_ICONINFORMATION, kEditorTitle);
  }
  Load();
  editor_->close();
}

void MimeMappings::DeleteSelected() {
  QTreeWidgetItem* row = SelectedRow(list_);
  if (row == nullptr) {
    ShowMessage("请选择一个MIME映射再进行操作。", MB_ICONINFORMATION, kManageTitle);
    return;
  }
  if (list_->topLevelItemCount() == 0) {
    ShowMessage("当前没有任何MIME映射。", MB_ICONINFORMATION, kManageTitle);
    return;
  }
  const QString question = "你确定要删除MIME映射：" + row->text(0) + " <-> " + row->text(1) + " 吗？";
  if (ShowMessage(question, MB_YESNO | MB_ICONWARNING, kManageTitle) != IDYES) return;
  if (!DeleteMimePair(Path(), Utf8(row->text(0))).ok()) {
    ShowMessage("发生了一个错误，未能删除该 MIME 映射。", MB_ICONERROR, kManageTitle);
    return;
  }
  delete row;
  ShowMessage("已经删除该映射。要使这些操作立即生效，你需要重新启动服务。", MB_ICONINFORMATION, kManageTitle);
  Load();
}

void MimeMappings::ShowMenu(const QPoint& position) {
  const bool selected = SelectedRow(list_) != nullptr;
  menu_.edit->setVisible(selected);
  menu_.remove->setVisible(selected);
  menu_.menu->popup(list_->viewport()->mapToGlobal(position));
}

}  // namespace kovra::manager
