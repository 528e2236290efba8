/*
 * Builds the manager's main window from tables. MainWindowTable lists the frame controls, one tab
 * page per PageEntries entry, then the status bar, button and timers, and MainWindowHandles::Bind
 * ties them to named handles. The constructor registers itself in the context, builds the window,
 * menus, tray icon, page controls and page objects, then adds the status texts and the
 * connections. Pages are identified by their position in PageEntries, and the page bindings,
 * pages_, Service and kFillOrder all depend on that order. FillPagesUpTo runs each kFillOrder step
 * once, keeping its progress in pages_filled_.
 */
#include "manager/ui/main_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "manager/ui/link_label.h"
#include "manager/ui/service_page.h"
#include "manager/ui/status_bar_texts.h"
#include "manager/ui/tray_icon.h"
#include "manager/ui/window_builder.h"

// The icons are compiled into this static library; their registration must run before use.
static void RegisterMainWindowIcons() { Q_INIT_RESOURCE(main_window_icons); }

namespace kovra::manager {
namespace {

using K = ControlKind;

// The object name is the raw title, including any & mnemonic, and Menu() compares against it.
QMenu* NewMenu(const char* title, QWidget* owner) {
  auto* menu = new QMenu(QString::fromUtf8(title), owner);
  menu->setObjectName(QString::fromUtf8(title));
  return menu;
}

// The caption text, with its & mnemonic, becomes the action's object name.
QAction* AddItem(QMenu* menu, const char* caption) {
  QAction* action = menu->addAction(QString::fromUtf8(caption));
  action->setObjectName(QString::fromUtf8(caption));
  return action;
}

// The two mapping menus differ only in their titles and the caption of the add item.
MappingMenu NewMappingMenu(const char* title, const char* add_caption, QWidget* owner) {
  MappingMenu mapping;
  mapping.menu = NewMenu(title, owner);
  mapping.edit = AddItem(mapping.menu, "编辑此映射(&E)...");
  mapping.remove = AddItem(mapping.menu, "删除此映射(&D)...");
  mapping.add = AddItem(mapping.menu, add_caption);
  mapping.menu->addSeparator();
  mapping.refresh = AddItem(mapping.menu, "刷新...(&R)");
  return mapping;
}

// controls returns the page's control entries, and create builds the page object from the shared
// PageSetup.
struct PageEntry {
  const char* name;
  const char* caption;
  std::vector<ControlEntry> (*controls)();
  std::unique_ptr<ManagerPage> (*create)(const PageSetup&);
};

// This order is the tab order and the index space used by BuildPages, Service and kFillOrder.
// Inserting or moving an entry shifts every index after it.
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
    // Adds one TabPage per entry, in PageEntries order, parented to 选择夹1, with zero geometry and
    // the entry's caption.
    for (const PageEntry& page : PageEntries())
      window.controls.push_back({K::TabPage, page.name, "选择夹1", 0, 0, 0, 0, page.caption});
    // The status bar has two parts with widths 180 and 0, which Bind reaches as 状态条1.part0 and
    // 状态条1.part1. 时钟4 and 时钟6 have interval 0.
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

void MainWindowHandles::Bind(ControlBinder& bind) {
  bind(title, "软件标题标签");
  bind(icon, "软件ICON");
  bind(header, "图片框1");
  bind(version, "透明标签21");
  bind(open_folder, "透明标签6");
  bind(home_page, "透明标签10");
  bind(help, "透明标签9");
  bind(tabs, "选择夹1");
  bind(status_bar, "状态条1");
  // Part binds a single section of the status bar, named as the bar's name with .partN appended.
  bind.Part(status_state, "状态条1.part0");
  bind.Part(status_figures, "状态条1.part1");
  bind(traffic_line, "标签4");
  bind(hide, "关闭");
  // The timers are bound by their table names, and each keeps the interval from the table. For
  // example, log_reload_timer (时钟5) has 30000 ms.
  bind(state_timer, "时钟1");
  bind(state_mirror_timer, "时钟2");
  bind(figures_timer, "时钟3");
  bind(update_timer, "时钟4");
  bind(log_reload_timer, "时钟5");
  bind(uptime_timer, "时钟6");
  bind(status_memory_timer, "时钟7");
  bind(traffic_timer, "时钟8");
}

MainWindow::MainWindow(ManagerContext& context) : context_(context) {
  // Set before anything below is built, so the code that builds the window and pages can already
  // find it through the context.
  context_.main_window = this;
  // Registered before the window and its pictures are built.
  RegisterMainWindowIcons();
  BuildWindow(this, MainWindowTable(), context_.dpi_factor);
  controls_ = BindControls<MainWindowHandles>(this, MainWindowTable().controls);
  BuildMenus();
  // The tray uses the File menu, so BuildMenus must run first.
  tray_ = new TrayIcon(menus_.file.menu, this);
  BuildPages();
  // StatusBarTexts is given the bound controls_, so it is created after BindControls.
  status_texts_ = new StatusBarTexts(context_, controls_, this);
  // The connections come last, once the controls, menus, tray, pages and status texts all exist.
  ConnectFrame();
  ConnectMenus();
  ConnectPages();
}

MainWindow::~MainWindow() {
  if (tray_) tray_->Remove();
  // The pointer is cleared only if the context still points here, so another window registered
  // later stays registered.
  if (context_.main_window == this) context_.main_window = nullptr;
}

// Index 0 is the ServicePage entry, so this static_cast depends on that entry staying first. at()
// throws while pages_ is empty, as it is before BuildPages.
ServicePage* MainWindow::Service() const { return static_cast<ServicePage*>(pages_.at(0).get()); }

// Compares the object names set by NewMenu, so title must be the full title with its mnemonic, for
// example "文件(&F)". Returns nullptr when nothing matches.
QMenu* MainWindow::Menu(const QString& title) const {
  for (QMenu* menu : {menus_.file.menu, menus_.help.menu, menus_.sites.menu, menus_.plugins.menu,
                      menus_.handler_mappings.menu, menus_.mime_mappings.menu, menus_.log.menu, menus_.certificates.menu})
    if (menu->objectName() == title) return menu;
  return nullptr;
}

void MainWindow::BuildMenus() {
  FileMenu& file = menus_.file;
  file.menu = NewMenu("文件(&F)", this);
  file.show_window = AddItem(file.menu, "显示窗口(&O)...");
  file.view_connections = AddItem(file.menu, "查看连接(&V)...");
  file.open_folder = AddItem(file.menu, "打开程序目录(&P)...");
  file.menu->addSeparator();
  file.start_service = AddItem(file.menu, "启动服务(&S)...");
  file.stop_service = AddItem(file.menu, "停止服务(&T)...");
  file.restart_service = AddItem(file.menu, "重启/重载服务(&R)...");
  file.menu->addSeparator();
  file.about = AddItem(file.menu, "关于(&A)...");
  file.exit = AddItem(file.menu, "退出(&Q)...");

  HelpMenu& help = menus_.help;
  help.menu = NewMenu("帮助(&H)", this);
  help.home_page = AddItem(help.menu, "软件网站(&W)");
  help.menu->addSeparator();
  help.about = AddItem(help.menu, "关于(&A)...");

  SiteMenu& sites = menus_.sites;
  sites.menu = NewMenu("虚拟主机(&V)", this);
  sites.new_site = AddItem(sites.menu, "新建网站...(&N)");
  sites.edit_site = AddItem(sites.menu, "编辑网站...(&E)");
  sites.delete_site = AddItem(sites.menu, "删除网站...(&D)");
  sites.menu->addSeparator();
  sites.refresh = AddItem(sites.menu, "刷新(&R)");

  PluginMenu& plugins = menus_.plugins;
  plugins.menu = NewMenu("插件管理(&P)", this);
  plugins.properties = AddItem(plugins.menu, "插件属性...(&P)");
  // Unlike the other menus' separators, this separator's action is kept, in
  // plugins.properties_separator.
  plugins.properties_separator = plugins.menu->addSeparator();
  plugins.refresh = AddItem(plugins.menu, "刷新插件...(&R)");

  menus_.handler_mappings = NewMappingMenu("模块映射", "新建模块映射(&N)...", this);
  menus_.mime_mappings = NewMappingMenu("MIME映射", "新建MIME映射(&N)...", this);

  LogMenu& log = menus_.log;
  log.menu = NewMenu("日志列表", this);
  log.refresh = AddItem(log.menu, "刷新日志...(&R)");
  log.menu->addSeparator();
  log.clear = AddItem(log.menu, "清空日志...(&C)");

  CertificateMenu& certificates = menus_.certificates;
  certificates.menu = NewMenu("SSL", this);
  certificates.remove = AddItem(certificates.menu, "删除此SSL证书(&D)...");
  certificates.make_default = AddItem(certificates.menu, "设置为默认证书(&F)...");
  certificates.menu->addSeparator();
  certificates.add = AddItem(certificates.menu, "添加SSL证书(&N)...");
}

void MainWindow::BuildPages() {
  const std::vector<PageEntry>& entries = PageEntries();
  // The tab control holds the pages in the order of PageEntries.
  const auto page = [this](int index) { return controls_.tabs->widget(index); };
  // The controls of all pages are built before any binding or page creation.
  for (int i = 0; i < static_cast<int>(entries.size()); ++i)
    BuildControls(page(i), entries[i].controls(), context_.dpi_factor);
  // Each binding pairs a page index with that page's own control list, and these pairs must follow
  // the order of PageEntries.
  PageHandles& bound = page_controls_;
  bound.service = BindControls<ServicePageHandles>(page(0), ServicePageControls());
  bound.settings = BindControls<SettingsPageHandles>(page(1), SettingsPageControls());
  bound.sites = BindControls<SitesPageHandles>(page(2), SitesPageControls());
  bound.certificates = BindControls<CertificatesPageHandles>(page(3), CertificatesPageControls());
  bound.mappings = BindControls<MappingsPageHandles>(page(4), MappingsPageControls());
  bound.plugins = BindControls<PluginsPageHandles>(page(5), PluginsPageControls());
  bound.log = BindControls<LogPageHandles>(page(6), LogPageControls());
  bound.update = BindControls<UpdatePageHandles>(page(7), UpdatePageControls());
  bound.more = BindControls<MorePageHandles>(page(8), MorePageControls());
  // Pages are created only after every page's handles are bound, because each setup is given the
  // whole page_controls_.
  for (int i = 0; i < static_cast<int>(entries.size()); ++i)
    pages_.push_back(entries[i].create({context_, page(i), page_controls_, menus_, page_signals_}));
}

// Runs every remaining step. Steps already run by an earlier FillPagesUpTo are skipped.
void MainWindow::FillPages() { FillPagesUpTo(static_cast<int>(std::size(kFillOrder))); }

// Fills the pages of kFillOrder up to (not including) position last_fill_step, each once.
void MainWindow::FillPagesUpTo(int last_fill_step) {
  // pages_filled_ records the progress. For example, FillPagesUpTo(2) fills the log and service
  // pages, and a later FillPages starts at step 2 with the settings page. A value at or below
  // pages_filled_ does nothing.
  for (; pages_filled_ < last_fill_step; ++pages_filled_) pages_[kFillOrder[pages_filled_]]->Fill();
}

}  // namespace kovra::manager
