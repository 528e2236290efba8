/*
 * Runs the plug-ins tab: it lists plug-ins from the Plugins folder and the config file's
 * loaded-plugins value, installs and disables plug-ins, and opens a plug-in's details.
 * LoadPluginList rebuilds the list and stores what loaded for LastLoadedPlugins. Adding or
 * disabling writes the config value, restarts the service and reloads the list. Each loaded row
 * keeps its plug-in's file name under kFileNameRole, which disabling relies on.
 */
#include "manager/ui/plugins_page.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QUrl>

#include <cerrno>

#include "manager/core/loaded_plugins.h"
#include "manager/core/plugin_install.h"
#include "manager/ui/link_label.h"
#include "manager/ui/page_setup.h"
#include "manager/ui/message_box.h"
#include "manager/ui/plugin_info_window.h"
#include "manager/ui/window_builder.h"
#include "platform/os_error.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

constexpr char kListName[] = "插件列表";
constexpr char kPlaceholderName[] = "无任何插件";
const QString kPluginCentreAddress = QString(kProjectSite) + "/plugins/";
constexpr char kManageTitle[] = "插件管理";
constexpr char kAddTitle[] = "添加插件";
// The file name a row stands for; failure rows and the placeholder have none.
constexpr int kFileNameRole = Qt::UserRole;

// Replaced by each LoadPluginList and read through LastLoadedPlugins, which PluginChoices falls
// back on.
std::vector<LoadedPlugin>& LoadedPluginsStore() {
  static std::vector<LoadedPlugin> loaded;
  return loaded;
}

// Empty unless SetPluginFileChooser set one; when set, BrowseForPluginFile uses it instead of the
// file dialog.
std::function<QString()>& FileChooser() {
  static std::function<QString()> chooser;
  return chooser;
}

// The OS text for an error number, trimmed of surrounding whitespace so it sits cleanly on its own
// line.
QString SystemReason(int error) { return QString::fromStdString(platform::OsErrorText(error)).trimmed(); }

class PluginsPage : public QObject, public ManagerPage {
 public:
  explicit PluginsPage(const PageSetup& setup)
      : context_(setup.context), menu_(setup.menus.plugins), list_(setup.controls.plugins.list) {
    const PluginsPageHandles& controls = setup.controls.plugins;
    row_icon_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    list_->setIconSize(QSize(16, 16));
    // CustomContextMenu makes right clicks emit customContextMenuRequested, so ShowPluginListMenu
    // decides what the menu shows.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { ShowPluginListMenu(at); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { ShowPluginInfo(); });
    connect(controls.add, &QPushButton::clicked, this, [this] { AddPlugin(); });
    connect(controls.disable, &QPushButton::clicked, this, [this] { DisablePlugin(); });
    connect(controls.plugin_centre, &LinkLabel::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(kPluginCentreAddress)); });
    connect(menu_.properties, &QAction::triggered, this, [this] { ShowPluginInfo(); });
    connect(menu_.refresh, &QAction::triggered, this, [this] { LoadPluginList(); });
  }

  void Fill() override { LoadPluginList(); }

 private:
  std::string PluginFolder() const { return (context_.program_folder + "/Plugins").toStdString(); }
  std::string ConfigPath() const { return context_.config_path.toStdString(); }

  void AddRow(const QStringList& columns, const QString& file_name = {}) {
    auto* item = new QTreeWidgetItem(list_, columns);
    item->setIcon(0, row_icon_);
    // Rows without a file name get no data, so data() later gives an empty string, which
    // DisablePlugin refuses.
    if (!file_name.isEmpty()) item->setData(0, kFileNameRole, file_name);
  }

  void LoadPluginList() {
    const PluginCatalog catalog = LoadPluginCatalog(PluginFolder(), ReadLoadedPlugins(ConfigPath()));
    // Stored before the list is drawn, and also when nothing loaded.
    LoadedPluginsStore() = catalog.loaded;
    list_->clear();
    // When nothing is listed, only the placeholder row is shown; DisablePlugin recognises it by
    // its name.
    if (catalog.none_listed) {
      AddRow({kPlaceholderName, "0.4.6", kMakerDomain, "柯瓦网站服务器"});
      return;
    }
    // Each failure gets its own message box, shown one after another, and its own row.
    for (const PluginLoadFailure& failure : catalog.failures) {
      const QString path = QString::fromStdString(failure.full_path);
      QString text = (failure.status == PluginProbeStatus::kNoDescriptor ? "无法获取插件信息：" : "无法加载插件：") + path;
      // A crash or a hang in the probe is worth its reason; the loader's own refusal is plain.
      if (failure.status == PluginProbeStatus::kFailed) text += "\r\n" + QString::fromStdString(failure.detail);
      ShowMessage(text, MB_ICONERROR, "Error");
      AddRow({"无法加载 - " + QString::fromStdString(failure.file_name), "-", "-", "-"});
    }
    // Once at least one plug-in has loaded, the failure rows are cleared and only loaded plug-ins
    // are listed, since their failures were already reported.
    if (catalog.loaded.empty()) return;  // the failure rows stay as the list
    list_->clear();
    for (const LoadedPlugin& plugin : catalog.loaded) {
      const PluginDescription& d = plugin.description;
      AddRow({QString::fromStdString(d.name), QString::fromStdString(d.version), QString::fromStdString(d.author),
              QString::fromStdString(d.description)},
             QString::fromStdString(plugin.file_name));
    }
  }

  QString BrowseForPluginFile() {
    if (FileChooser()) return FileChooser()();
    // Starts in the Plugins folder, offers .so files, and uses Qt's own dialog rather than the
    // platform's.
    return QFileDialog::getOpenFileName(context_.main_window, "选择插件文件...", context_.program_folder + "/Plugins",
                                        "KVPX 插件 (*.so)", nullptr, QFileDialog::DontUseNativeDialog);
  }

  void AddPlugin() {
    const QString chosen = BrowseForPluginFile();
    if (chosen.isEmpty()) return;
    // Only the file name is kept; the copy goes into the Plugins folder under that name.
    const QString file_name = QFileInfo(chosen).fileName();
    // A "," would split the name into two entries of the list.
    if (file_name.contains(',')) {
      ShowMessage("插件文件名不能包含逗号：" + file_name, MB_ICONERROR, kAddTitle);
      return;
    }
    const QString destination = context_.program_folder + "/Plugins/" + file_name;
    const PluginInstallResult installed = InstallPluginFile(chosen.toStdString(), destination.toStdString());
    // Every status except kInstalled shows its reason and returns before the config value is
    // touched.
    switch (installed.status) {
      case PluginInstallStatus::kInstalled:
        break;
      case PluginInstallStatus::kNotSharedObject:
        ShowMessage("所选文件不是本机可以加载的插件（共享库）：\r\n" + chosen, MB_ICONERROR, kAddTitle);
        return;
      case PluginInstallStatus::kCannotLoad:
        ShowMessage("无法加载插件：" + chosen + "\r\n" + QString::fromStdString(installed.detail), MB_ICONERROR,
                    kAddTitle);
        return;
      case PluginInstallStatus::kCopyFailed:
        ShowMessage("无法复制插件到插件目录。\r\n" + SystemReason(installed.error_number), MB_ICONERROR, kAddTitle);
        return;
    }
    // The name is added to the value just read and written back; a failed write stops before the
    // reload and restart.
    const std::string value = AddLoadedPlugin(ReadLoadedPlugins(ConfigPath()), file_name.toStdString());
    if (!WriteList(value, kAddTitle)) return;
    // The list is reloaded first so it shows the new plug-in, and only then is the service
    // restarted.
    LoadPluginList();
    context_.RestartServiceAfterChange();
    ShowMessage("添加插件成功。", MB_ICONINFORMATION, kAddTitle);
  }

  bool WriteList(const std::string& value, const char* title) {
    const platform::Status written = WriteLoadedPlugins(ConfigPath(), value);
    if (written.ok()) return true;
    const int error = written.error_number();
    QString text = "无法保存插件列表：" + context_.config_path;
    // An error number of 0 carries no system reason, so only the path is shown.
    if (error != 0) text += "\r\n" + SystemReason(error);
    ShowMessage(text, MB_ICONERROR, title);
    return false;
  }

  void DisablePlugin() {
    QTreeWidgetItem* selected = list_->currentItem();
    // currentItem can be set while no row is selected, so both are checked.
    if (selected == nullptr || !selected->isSelected()) {
      ShowMessage("请选择一个插件再进行操作。", MB_ICONINFORMATION, kManageTitle);
      return;
    }
    // Comparing only the first row is enough, because the placeholder is only ever listed alone.
    if (list_->topLevelItem(0)->text(0) == kPlaceholderName) {
      ShowMessage("当前没有任何启用的插件。", MB_ICONINFORMATION, kManageTitle);
      return;
    }
    // Nothing changes unless the operator answers Yes.
    if (ShowMessage("你确定要禁用插件：" + selected->text(0) + " 吗？\r\n注意：插件本身不会被删除。",
                    MB_YESNO | MB_ICONWARNING, kManageTitle) != IDYES) {
      return;
    }
    const std::string value = ReadLoadedPlugins(ConfigPath());
    // An empty config value is reported as an unknown error, and nothing is written.
    if (value.empty()) {
      ShowMessage("出现了未知错误。", MB_ICONERROR, kManageTitle);
      return;
    }
    // The row's own file, so that of two plug-ins with the same name the chosen one goes.
    const QString file_name = selected->data(0, kFileNameRole).toString();
    // Failure rows carry no file name, so disabling one ends here.
    if (file_name.isEmpty()) {
      ShowMessage("出现了未知错误。\r\n未找到插件。", MB_ICONERROR, kManageTitle);
      return;
    }
    if (!WriteList(RemoveLoadedPlugin(value, file_name.toStdString()), kManageTitle)) return;
    // The row is deleted only after the write succeeded; the reload at the end rebuilds the whole
    // list anyway.
    delete selected;
    context_.RestartServiceAfterChange();
    ShowMessage("插件已经禁用。", MB_ICONINFORMATION, kManageTitle);
    LoadPluginList();
  }

  void ShowPluginInfo() {
    QTreeWidgetItem* selected = list_->currentItem();
    // Both a double click and the menu item come here; with no selected row nothing opens.
    if (selected == nullptr || !selected->isSelected()) return;
    OpenPluginInfoWindow(context_.main_window, context_.dpi_factor, selected->text(0), selected->text(1),
                         selected->text(2), selected->text(3));
  }

  void ShowPluginListMenu(const QPoint& at) {
    // The menu opens only over a row; the properties item and its separator show only while some
    // row is selected.
    if (list_->itemAt(at) == nullptr) return;
    const bool row_selected = !list_->selectedItems().isEmpty();
    menu_.properties->setVisible(row_selected);
    menu_.properties_separator->setVisible(row_selected);
    // The point arrives in viewport coordinates, so it is mapped from the viewport to the screen.
    menu_.menu->popup(list_->viewport()->mapToGlobal(at));
  }

  ManagerContext& context_;
  const PluginMenu& menu_;
  QTreeWidget* list_;
  QIcon row_icon_;
};

}  // namespace

const std::vector<LoadedPlugin>& LastLoadedPlugins() { return LoadedPluginsStore(); }

void SetPluginFileChooser(std::function<QString()> chooser) { FileChooser() = std::move(chooser); }

std::vector<ControlEntry> PluginsPageControls() {
  return {
      {.kind = K::ListView, .name = kListName, .parent = "", .left = 1, .top = 26, .width = 464, .height = 179,
       .widths = {140, 60, 90, 174}, .items = {"插件名称", "版本", "作者", "简介"}},
      {K::Button, "添加插件", "", 6, 209, 73, 24, "安装"},
      {K::Button, "禁用插件", "", 81, 209, 73, 24, "停用"},
      {K::LinkLabel, "在线插件中心", "", 167, 214, 81, 14, "在线插件中心"},
  };
}

void PluginsPageHandles::Bind(ControlBinder& bind) {
  bind(list, kListName);
  bind(add, "添加插件");
  bind(disable, "禁用插件");
  bind(plugin_centre, "在线插件中心");
}

std::unique_ptr<ManagerPage> CreatePluginsPage(const PageSetup& setup) {
  return std::make_unique<PluginsPage>(setup);
}

}  // namespace kovra::manager
