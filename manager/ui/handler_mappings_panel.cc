// The handler-mapping list of the mappings page (group "模块映射") and its editor window
// HandlerMappingWindow; the round trip they share is MappingPanel's.
#include <QComboBox>

#include <map>

#include "manager/core/handler_mappings.h"
#include "manager/ui/mapping_editor_dialog.h"
#include "manager/ui/mapping_panel.h"
#include "manager/ui/mappings_page.h"
#include "manager/ui/message_box.h"
#include "manager/ui/plugin_choice_source.h"

namespace kovra::manager {
namespace {

const char kEditorTitle[] = "添加模块映射";
const char kManageTitle[] = "模块映射管理";
const char kValueBox[] = "PluginCombo";

const MappingPanelTexts kTexts = {kManageTitle, "模块映射", "你确定要删除映射：", "已经删除该映射。", true};

// kDuplicate is the only refusal whose text names the extension. A refusal missing from the map,
// such as kNone, gives an empty text.
QString RefusalText(HandlerMappingRefusal refusal, const QString& extension) {
  using R = HandlerMappingRefusal;
  if (refusal == R::kDuplicate) return "检测到重复项目：" + extension;
  static const std::map<R, const char*> texts = {
      {R::kNoHandler, "请选择一个处理模块。"}, {R::kEmptyExtension, "请输入扩展名。"},
      {R::kUnwritableExtension, "扩展名不能包含“,”“=”或换行，不能以“;”或“[”开头，也不能是 reg_ext。"},
      {R::kUnwritableHandler, "处理模块的名称不能包含换行。"}};
  const auto found = texts.find(refusal);
  return found == texts.end() ? QString() : QString(found->second);
}

// Supplies MappingPanel's hooks for handler mappings. Each row is an extension and its handler,
// and the value box is a combo box of plug-in choices. Saves and deletes go to the file at
// context_.config_path.
class HandlerMappings : public MappingPanel {
 public:
  HandlerMappings(ManagerContext& context, const MappingsPageHandles& controls, const MappingMenu& menu, QWidget* page)
      : MappingPanel(context, {controls.handler_list, controls.handler_add, controls.handler_remove}, menu, kTexts,
                     HandlerMappingWindowTable(), kValueBox, page) {}

 private:
  std::string Path() const { return context_.config_path.toStdString(); }

  // Each extension with a missing handler gets its own error box. loaded_ keeps the read mappings
  // so that SaveEditor checks new input against what the list shows.
  std::vector<QStringList> ReadRows() override {
    const HandlerMappingList list = ReadHandlerMappings(Path());
    for (const std::string& extension : list.missing_handlers) {
      ShowMessage("无法加载处理映射：" + Text(extension), MB_ICONERROR, "Error");
    }
    loaded_ = list.mappings;
    std::vector<QStringList> rows;
    for (const HandlerMapping& mapping : loaded_) rows.push_back({Text(mapping.extension), Text(mapping.handler)});
    return rows;
  }

  // The static_cast relies on the editor table declaring kValueBox as a ComboBox. The first choice
  // is preselected when there is one.
  void PrepareValueBox(QWidget* value) override {
    auto* choices = static_cast<QComboBox*>(value);
    choices->addItems(PluginChoices());
    if (choices->count() > 0) choices->setCurrentIndex(0);
  }

  // The loop does not stop at a match, so with duplicate texts the last match is selected. With no
  // match, the current choice stays.
  void ShowRowValue(QWidget* value, const QString& handler) override {
    auto* choices = static_cast<QComboBox*>(value);
    for (int i = 0; i < choices->count(); ++i) {
      if (choices->itemText(i) == handler) choices->setCurrentIndex(i);
    }
  }

  bool SaveEditor(const QString& extension, QWidget* value, bool edit_mode) override {
    const auto* choices = static_cast<QComboBox*>(value);
    // When nothing is selected, an empty handler is passed to CheckHandlerMapping.
    const QString handler = choices->currentIndex() < 0 ? QString() : choices->currentText();
    const HandlerMappingRefusal refusal = CheckHandlerMapping(Utf8(extension), Utf8(handler), edit_mode, loaded_);
    if (refusal != HandlerMappingRefusal::kNone) {
      ShowMessage(RefusalText(refusal, extension), MB_ICONERROR, kEditorTitle);
      return false;
    }
    // On a failed write the list is reloaded from the file, so it shows what the file really
    // holds, and false is returned.
    if (!SaveHandlerMapping(Path(), Utf8(extension), Utf8(handler), edit_mode).ok()) {
      ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kEditorTitle);
      Load();
      return false;
    }
    // The service is restarted only after a check and a write that both succeeded.
    context_.RestartServiceAfterChange();
    ShowMessage("添加模块映射成功。", MB_ICONINFORMATION, kEditorTitle);
    return true;
  }

  bool RemoveFromFile(const QString& extension) override {
    // kListEmpty and kWriteFailed both return false, but only a failed write reloads the list.
    switch (DeleteHandlerMapping(Path(), Utf8(extension))) {
      case HandlerDeleteResult::kListEmpty:
        ShowMessage("出现了未知错误。", MB_ICONERROR, kManageTitle);
        return false;
      case HandlerDeleteResult::kWriteFailed:
        ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kManageTitle);
        Load();
        return false;
      case HandlerDeleteResult::kDeleted:
        break;
    }
    return true;
  }

  std::vector<HandlerMapping> loaded_;
};

}  // namespace

// Built once through MappingEditorTable. Its value box is the ComboBox named kValueBox, which the
// static_casts above rely on.
const WindowTable& HandlerMappingWindowTable() {
  static const WindowTable table = MappingEditorTable(
      {"HandlerMappingWindow", "#模块映射", 11, "模块映射可以将指定扩展名与处理插件(模块)对应起来，插件会处理该扩展名的请求。",
       88, 70, 13, 59, "处理模块：", ControlKind::ComboBox, kValueBox, 72, 176});
  return table;
}

MappingPanel* CreateHandlerMappings(ManagerContext& context, const MappingsPageHandles& controls,
                                    const MappingMenu& menu, QWidget* page) {
  return new HandlerMappings(context, controls, menu, page);
}

}  // namespace kovra::manager
