#include "manager/ui/main_window.h"

#include <QAction>

#include "manager/ui/service_page.h"
#include "manager/ui/status_bar_texts.h"
#include "manager/ui/tray_icon.h"
#include "manager/ui/window_builder.h"

// The icons are compiled into this static library; their registration must run before use.
static void RegisterMainWindowIcons() { Q_INIT_RESOURCE(main_window_icons); }

namespace kovra::manager {
namespace {

using K = ControlKind;

struct MenuEntry {
  const char* title;
  std::vector<const char*> items;  // "-" is a separator
};

const std::vector<MenuEntry>& MenuEntries() {
  static const std::vector<MenuEntry> menus = {
      {"文件(&F)",
       {"显示窗口(&O)...", "查看连接(&V)...", "打开程序目录(&P)...", "-", "启动服务(&S)...",
        "停止服务(&T)...", "重启/重载服务(&R)...", "-", "关于(&A)...", "退出(&Q)..."}},
      {"帮助(&H)", {"软件网站(&W)", "-", "关于(&A)..."}},
      {"虚拟主机(&V)", {"新建网站...(&N)", "编辑网站...(&E)", "删除网站...(&D)", "-", "刷新(&R)"}},
      {"插件管理(&P)", {"插件属性...(&P)", "-", "刷新插件...(&R)"}},
      {"模块映射",
       {"编辑此映射(&E)...", "删除此映射(&D)...", "新建模块映射(&N)...", "-", "刷新...(&R)"}},
      {"MIME映射",
       {"编辑此映射(&E)...", "删除此映射(&D)...", "新建MIME映射(&N)...", "-", "刷新...(&R)"}},
      {"日志列表", {"刷新日志...(&R)", "-", "清空日志...(&C)"}},
      {"SSL", {"删除此SSL证书(&D)...", "设置为默认证书(&F)...", "-", "添加SSL证书(&N)..."}},
  };
  return menus;
}

struct PageEntry {
  const char* name;
  const char* caption;
  std::vector<ControlEntry> (*controls)();
  std::unique_ptr<ManagerPage> (*create)(ManagerContext&, QWidget*);
};

const std::vector<PageEntry>& PageEntries() {
  static const std::vector<PageEntry> pages = {
      {"ServicePage", "服务", ServicePageControls, CreateServicePage},
      {"SettingsPage", "设置", SettingsPageControls, CreateSettingsPage},
      {"SitesPage", "站点", SitesPageControls, CreateSitesPage},
      {"CertificatesPage", "证书", CertificatesPageControls, CreateCertificatesPage},
      {"MappingsPage", "映射", MappingsPageControls, CreateMappingsPage},
      {"PluginsPage", "插件", PluginsPageControls, CreatePluginsPage},
      {"LogPage", "日志", LogPageControls, CreateLogPage},
      {"UpdatePage", "更新", UpdatePageControls, CreateUpdatePage},
      {"MorePage", "更多", MorePageControls, CreateMorePage},
  };
  return pages;
}

// Start-up order of the fill steps: log, service, settings, sites, mappings, certificates, then
// plug-ins and the update check.
constexpr int kFillOrder[] = {6, 0, 1, 2, 4, 3, 5, 7};

}  // namespace

const WindowTable& MainWindowTable() {
  static const WindowTable table = [] {
    WindowTable window{"KOVRA_GUI_MAIN", "柯瓦网站服务器 V0.4.6", 475, 372, {}};
    window.controls = {
        {K::Label, "软件标题标签", "", 0, 0, 475, 28, "柯瓦网站服务器 V0.4.6"},
        {K::Picture, "软件ICON", "", 4, 6, 16, 16},
        {K::Picture, "图片框1", "", 0, 28, 469, 35},
        {K::TransparentLabel, "透明标签21", "图片框1", 14, 11, 200, 16, "当前版本：#"},
        {K::LinkLabel, "透明标签6", "图片框1", 376, 11, 88, 14, "打开程序目录..."},
        {K::LinkLabel, "透明标签10", "", 260, 39, 52, 14, "软件主页"},
        {K::LinkLabel, "透明标签9", "", 318, 39, 53, 14, "使用帮助"},
        {K::TabControl, "选择夹1", "", 0, 64, 468, 240},
    };
    for (const PageEntry& page : PageEntries())
      window.controls.push_back({K::TabPage, page.name, "选择夹1", 0, 0, 0, 0, page.caption});
    std::vector<ControlEntry> tail = {
        {.kind = K::StatusBar, .name = "状态条1", .parent = "", .left = 0, .top = 283,
         .width = 361, .height = 20, .widths = {180, 0}},
        {.kind = K::TransparentLabel, .name = "标签4", .parent = "", .left = 3, .top = 308,
         .width = 388, .height = 32, .visible = false},
        {K::Button, "关闭", "", 376, 308, 88, 26, "隐藏 >>"},
        {.kind = K::Timer, .name = "时钟1", .parent = "", .interval = 1000},
        {.kind = K::Timer, .name = "时钟2", .parent = "", .interval = 1000},
        {.kind = K::Timer, .name = "时钟3", .parent = "", .interval = 1000},
        {.kind = K::Timer, .name = "时钟4", .parent = "", .interval = 0},
        {.kind = K::Timer, .name = "时钟5", .parent = "", .interval = 30000},
        {.kind = K::Timer, .name = "时钟6", .parent = "", .interval = 0},
        {.kind = K::Timer, .name = "时钟7", .parent = "", .interval = 1000},
        {.kind = K::Timer, .name = "时钟8", .parent = "", .interval = 1000},
    };
    window.controls.insert(window.controls.end(), tail.begin(), tail.end());
    return window;
  }();
  return table;
}

MainWindow::MainWindow(ManagerContext& context) : context_(context) {
  context_.main_window = this;
  RegisterMainWindowIcons();
  BuildWindow(this, MainWindowTable(), context_.dpi_factor);
  BuildMenus();
  tray_ = new TrayIcon(Menu("文件(&F)"), this);
  BuildPages();
  status_texts_ = new StatusBarTexts(context_, this);
  ConnectFrame();
  ConnectMenus();
}

MainWindow::~MainWindow() {
  if (tray_) tray_->Remove();
  if (context_.main_window == this) context_.main_window = nullptr;
}

ServicePage* MainWindow::Service() const { return static_cast<ServicePage*>(pages_.at(0).get()); }

QMenu* MainWindow::Menu(const QString& title) const {
  for (QMenu* menu : menus_)
    if (menu->objectName() == title) return menu;
  return nullptr;
}

void MainWindow::BuildMenus() {
  for (const MenuEntry& entry : MenuEntries()) {
    auto* menu = new QMenu(QString::fromUtf8(entry.title), this);
    menu->setObjectName(QString::fromUtf8(entry.title));
    for (const char* item : entry.items) {
      if (QString::fromUtf8(item) == "-") {
        menu->addSeparator();
        continue;
      }
      QAction* action = menu->addAction(QString::fromUtf8(item));
      action->setObjectName(QString::fromUtf8(item));
    }
    menus_.push_back(menu);
  }
}

void MainWindow::BuildPages() {
  for (const PageEntry& entry : PageEntries()) {
    auto* page = Control<QWidget>(this, QString::fromUtf8(entry.name));
    BuildControls(page, entry.controls(), context_.dpi_factor);
    pages_.push_back(entry.create(context_, page));
  }
}

void MainWindow::FillPages() { FillPagesUpTo(static_cast<int>(std::size(kFillOrder))); }

// Fills the pages of kFillOrder up to (not including) position last_fill_step, each once.
void MainWindow::FillPagesUpTo(int last_fill_step) {
  for (; pages_filled_ < last_fill_step; ++pages_filled_) pages_[kFillOrder[pages_filled_]]->Fill();
}

}  // namespace kovra::manager
