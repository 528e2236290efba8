// The MIME list of the mappings page (group "MIME 映射") and its editor window MimeMappingWindow;
// the round trip they share is MappingPanel's.
#include <QLineEdit>

#include <map>

#include "manager/core/mime_map_file.h"
#include "manager/ui/mapping_editor_dialog.h"
#include "manager/ui/mapping_panel.h"
#include "manager/ui/mappings_page.h"
#include "manager/ui/message_box.h"

namespace kovra::manager {
namespace {

// The title of the editor's boxes, as distinct from kManageTitle, which titles the delete's boxes.
const char kEditorTitle[] = "MIME映射";
const char kManageTitle[] = "MIME管理";
// The same name is given to the editor table and to the binding, so the two must stay equal.
const char kValueBox[] = "TypeEdit";

// restart_after_delete is false, so a delete leaves the service running and the message tells the
// operator to restart it.
const MappingPanelTexts kTexts = {kManageTitle, "MIME映射", "你确定要删除MIME映射：",
                                  "已经删除该映射。要使这些操作立即生效，你需要重新启动服务。", false};

class MimeMappings : public MappingPanel {
 public:
  MimeMappings(ManagerContext& context, const MappingsPageHandles& controls, const MappingMenu& menu, QWidget* page)
      : MappingPanel(context, {controls.mime_list, controls.mime_add, controls.mime_remove}, menu, kTexts,
                     MimeMappingWindowTable(), kValueBox, page) {}

 private:
  std::string Path() const { return MimeTypesPath(Utf8(context_.program_folder)); }

  // loaded_ is cleared before the check, so after a failed read it is empty, exactly as if the
  // file held no pairs.
  std::vector<QStringList> ReadRows() override {
    const MimeFile file = ReadMimeFile(Path());
    loaded_.clear();
    if (file.kind == MimeFileKind::kNotMimeMap) {
      ShowMessage("无法加载MIME配置文件：" + Text(Path()), MB_ICONERROR, "Error");
      return {};
    }
    loaded_ = file.pairs;
    std::vector<QStringList> rows;
    for (const MimePair& pair : loaded_) rows.push_back({Text(pair.extension), Text(pair.content_type)});
    return rows;
  }

  // The MIME table declares its value box as an Edit, so the value is always a QLineEdit here.
  void ShowRowValue(QWidget* value, const QString& type) override { static_cast<QLineEdit*>(value)->setText(type); }

  // The pair is checked before anything is written. A refusal or a failed save keeps the editor
  // open with its box shown.
  bool SaveEditor(const QString& extension, QWidget* value, bool edit_mode) override {
    const QString type = static_cast<QLineEdit*>(value)->text();
    const MimePairRefusal refusal = CheckMimePair(Utf8(extension), Utf8(type));
    if (refusal != MimePairRefusal::kNone) {
      ShowMessage(RefusalText(refusal), MB_ICONERROR, kEditorTitle);
      return false;
    }
    const MimeSaveResult result = SaveMimePair(Path(), Utf8(extension), Utf8(type), edit_mode);
    switch (result) {
      case MimeSaveResult::kNotMimeMap:
        ShowMessage("发生了未知错误，配置文件存在错误！", MB_ICONERROR, kEditorTitle);
        return false;
      case MimeSaveResult::kWriteFailed:
        ShowMessage("无法写入MIME配置文件：" + Text(Path()), MB_ICONERROR, kEditorTitle);
        return false;
      case MimeSaveResult::kWroteWholeFile:
      case MimeSaveResult::kWroteKey:
        break;
    }
    // loaded_ reflects the last Load, not a fresh read. Adding to an empty list, or writing the
    // whole file, only tells the operator to restart. Editing an existing pair, or adding beside
    // existing ones, restarts the service at once.
    if (result == MimeSaveResult::kWroteWholeFile || (!edit_mode && loaded_.empty())) {
      // The server had no pairs to lose; the operator restarts it when ready.
      ShowMessage("MIME映射添加成功。\r\n重新启动服务即可生效。", MB_ICONINFORMATION, kEditorTitle);
    } else {
      context_.RestartServiceAfterChange();
      ShowMessage("MIME映射修改成功。", MB_ICONINFORMATION, kEditorTitle);
    }
    return true;
  }

  // Only the extension identifies the pair to delete.
  bool RemoveFromFile(const QString& extension) override {
    if (DeleteMimePair(Path(), Utf8(extension)).ok()) return true;
    ShowMessage("发生了一个错误，未能删除该 MIME 映射。", MB_ICONERROR, kManageTitle);
    return false;
  }

  std::vector<MimePair> loaded_;

  // A refusal that is not in the map yields an empty text.
  static QString RefusalText(MimePairRefusal refusal) {
    using R = MimePairRefusal;
    static const std::map<R, const char*> texts = {{R::kEmpty, "内容不可以为空。"},
                                                   {R::kUnwritableExtension, "扩展名不能包含“=”或换行，也不能以“;”或“[”开头。"},
                                                   {R::kUnwritableType, "MIME 类型不能包含“=”或换行。"}};
    const auto found = texts.find(refusal);
    return found == texts.end() ? QString() : QString(found->second);
  }
};

}  // namespace

// The table is built once. In it, the picture sits at 8, the extension box at (91, 69), the
// "MIME类型：" label at 5 with width 70, and the type box at 75 with width 172.
const WindowTable& MimeMappingWindowTable() {
  static const WindowTable table = MappingEditorTable(
      {"MimeMappingWindow", "#MIME 映射", 8, "MIME 类型映射用来告诉浏览器该扩展名下的数据应用怎样的方式来呈现。", 91, 69,
       5, 70, "MIME类型：", ControlKind::Edit, kValueBox, 75, 172});
  return table;
}

// The raw pointer is owned by page through the QObject parent given in MappingPanel's constructor.
MappingPanel* CreateMimeMappings(ManagerContext& context, const MappingsPageHandles& controls, const MappingMenu& menu,
                                 QWidget* page) {
  return new MimeMappings(context, controls, menu, page);
}

}  // namespace kovra::manager
