// The window builder: names, scaling with truncation, centring, timers, and the main window's frame.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <functional>

#include "manager/ui/about_window.h"
#include "manager/ui/connection_view_window.h"
#include "manager/ui/mapping_panel.h"
#include "manager/ui/main_window.h"
#include "manager/ui/new_site_wizard.h"
#include "manager/ui/plugin_info_window.h"
#include "manager/ui/service_page.h"
#include "manager/ui/site_edit_window.h"
#include "manager/ui/update_window.h"
#include "manager/ui/wait_window.h"
#include "manager/ui/window_builder.h"

using namespace kovra::manager;

class WindowBuilderTest : public QObject {
  Q_OBJECT
 private slots:
  // Coordinates scale by the factor and are truncated, not rounded: at 1.5, 7 gives 10 (10.5) and
  // 75 gives 112 (112.5); at 1.25, 7 gives 8 (8.75), 66 gives 82 (82.5), 26 gives 32 (32.5) and 75
  // gives 93 (93.75).
  void ScalesAndTruncates_data() {
    QTest::addColumn<double>("factor");
    QTest::addColumn<QRect>("button");
    QTest::addColumn<int>("column");
    QTest::newRow("96 dpi") << 1.0 << QRect(7, 204, 66, 26) << 75;
    QTest::newRow("144 dpi") << 1.5 << QRect(10, 306, 99, 39) << 112;
    QTest::newRow("120 dpi") << 1.25 << QRect(8, 255, 82, 32) << 93;
  }
  void ScalesAndTruncates() {
    QFETCH(double, factor);
    QFETCH(QRect, button);
    QFETCH(int, column);
    QWidget window;
    // The list view's single column is 75 wide at 96 dpi, and a timer with interval 0 is expected
    // to stay stopped while one of 1000 runs.
    const WindowTable table{"TEST_WINDOW", "caption", 475, 372,
                          {{ControlKind::Button, "按钮", "", 7, 204, 66, 26, "确定"},
                           {.kind = ControlKind::ListView, .name = "列表", .parent = "", .left = 0,
                            .top = 0, .width = 100, .height = 100, .widths = {75}, .items = {"名称"}},
                           {.kind = ControlKind::Timer, .name = "时钟1", .parent = "", .interval = 1000},
                           {.kind = ControlKind::Timer, .name = "时钟2", .parent = "", .interval = 0}}};
    BuildWindow(&window, table, factor);
    QCOMPARE(window.objectName(), QString("TEST_WINDOW"));
    // The window's own size goes through the same Scaled rounding as its controls.
    QCOMPARE(window.width(), Scaled(475, factor));
    auto* ok = Control<QPushButton>(&window, "按钮");
    QCOMPARE(ok->geometry(), button);
    QCOMPARE(ok->text(), QString("确定"));
    QCOMPARE(Control<QTreeWidget>(&window, "列表")->columnWidth(0), column);
    QVERIFY(Control<QTimer>(&window, "时钟1")->isActive());
    QVERIFY(!Control<QTimer>(&window, "时钟2")->isActive());
  }

  // The main window has nine tabs with MorePage last, ten actions in the File menu, and both
  // timers idle at start; the status bar's two parts, 180 and 295, add up to its full 475 width.
  void MainWindowHasItsFrame() {
    ManagerContext context;
    MainWindow window(context);
    auto* tabs = Control<QTabWidget>(&window, "选择夹1");
    QCOMPARE(tabs->count(), 9);
    QCOMPARE(tabs->tabText(0), QString("服务"));
    QCOMPARE(tabs->widget(8)->objectName(), QString("MorePage"));
    QVERIFY(window.Menu("虚拟主机(&V)"));
    QCOMPARE(window.Menu("文件(&F)")->actions().size(), 10);
    QVERIFY(!Control<QTimer>(&window, "时钟4")->isActive());
    QVERIFY(!Control<QTimer>(&window, "时钟6")->isActive());
    QCOMPARE(Control<QLabel>(&window, "状态条1.part0")->width(), 180);
    QCOMPARE(Control<QLabel>(&window, "状态条1.part1")->width(), 475 - 180);
    QCOMPARE(Control<QWidget>(&window, "状态条1")->geometry(), QRect(0, 352, 475, 20));
  }

  // Qt lays a page out below the tab strip and inside the pane's frame, and clips whatever a page's
  // controls place beyond it: every control of every page, and every control of a group box on a
  // page, lies wholly inside its parent once the window is shown, at each screen scaling.
  void PagesHoldTheirControls_data() {
    QTest::addColumn<double>("factor");
    QTest::newRow("96 dpi") << 1.0;
    QTest::newRow("120 dpi") << 1.25;
    QTest::newRow("144 dpi") << 1.5;
  }
  void PagesHoldTheirControls() {
    QFETCH(double, factor);
    ManagerContext context;
    context.dpi_factor = factor;
    MainWindow window(context);
    auto* tabs = Control<QTabWidget>(&window, "选择夹1");
    // The tab widget's table geometry is scaled before the window is shown; the checks below run
    // only after it is exposed, so Qt's layout of the pages has happened.
    QCOMPARE(tabs->geometry(), QRect(0, Scaled(64, factor), Scaled(468, factor), Scaled(240, factor)));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto text = [](const QRect& r) {
      return QString("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    QStringList outside;
    const std::function<void(const QWidget*)> check = [&](const QWidget* parent) {
      // Only direct children are taken, so each control is measured against its own parent; the
      // recursion enters group boxes only, and their insides are then checked against the group
      // box's rectangle.
      for (const QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // QRect::contains on a rectangle is true only when the child lies wholly inside, so a
        // control that is merely clipped at an edge is also reported.
        if (!parent->rect().contains(child->geometry()))
          outside << child->objectName() + " " + text(child->geometry()) + " in " + text(parent->rect());
        if (qobject_cast<const QGroupBox*>(child)) check(child);
      }
    };
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setCurrentIndex(i);
      // A page with no controls would pass the containment check trivially, so each page must have
      // at least one.
      QVERIFY(!tabs->widget(i)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty());
      check(tabs->widget(i));
    }
    // Every offender is collected first, so one failure names all misplaced controls with both
    // rectangles.
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join("; ")));
  }

  // Every window's handles name controls of its table with the right class, and every control of
  // the table that takes input or shows state has a handle.
  void HandlesAgreeWithTheirTables_data() {
    QTest::addColumn<QStringList>("unbound");
    // Builds a page's controls into a throw-away host at factor 1.0 and runs the check against a
    // fresh copy of the same table, so the row stores only the resulting list of names.
    const auto page = [](auto controls, auto check) {
      QWidget host;
      BuildControls(&host, controls(), 1.0);
      return check(&host, controls());
    };
    const auto window = [](const WindowTable& table, auto check) {
      QWidget host;
      BuildWindow(&host, table, 1.0);
      return check(&host, table.controls);
    };
    QTest::newRow("main window") << window(MainWindowTable(), CheckBinding<MainWindowHandles>);
    QTest::newRow("service page") << page(ServicePageControls, CheckBinding<ServicePageHandles>);
    QTest::newRow("settings page") << page(SettingsPageControls, CheckBinding<SettingsPageHandles>);
    QTest::newRow("sites page") << page(SitesPageControls, CheckBinding<SitesPageHandles>);
    QTest::newRow("certificates page") << page(CertificatesPageControls, CheckBinding<CertificatesPageHandles>);
    QTest::newRow("mappings page") << page(MappingsPageControls, CheckBinding<MappingsPageHandles>);
    // The two mapping editors give their value control different names, so the handles receive
    // that name before binding; the binder then reports active entries that no handle claimed.
    const auto mapping_editor = [](const char* value_box) {
      return [value_box](const QObject* root, const std::vector<ControlEntry>& table) {
        MappingEditorHandles handles{.value_name = value_box};
        ControlBinder binder(root, table);
        handles.Bind(binder);
        return binder.UnboundActiveEntries();
      };
    };
    QTest::newRow("MIME mapping editor") << window(MimeMappingWindowTable(), mapping_editor("TypeEdit"));
    QTest::newRow("handler mapping editor") << window(HandlerMappingWindowTable(), mapping_editor("PluginCombo"));
    QTest::newRow("plugins page") << page(PluginsPageControls, CheckBinding<PluginsPageHandles>);
    QTest::newRow("log page") << page(LogPageControls, CheckBinding<LogPageHandles>);
    QTest::newRow("update page") << page(UpdatePageControls, CheckBinding<UpdatePageHandles>);
    QTest::newRow("more page") << page(MorePageControls, CheckBinding<MorePageHandles>);
    QTest::newRow("about window") << window(AboutWindowTable(), CheckBinding<AboutWindowHandles>);
    QTest::newRow("wait window") << window(WaitWindowTable(), CheckBinding<WaitWindowHandles>);
    QTest::newRow("connection view") << window(ConnectionViewWindowTable(), CheckBinding<ConnectionViewHandles>);
    QTest::newRow("update window") << window(UpdateWindowTable(), CheckBinding<UpdateWindowHandles>);
    QTest::newRow("site editor") << window(SiteEditWindowTable(), CheckBinding<SiteEditHandles>);
    QTest::newRow("plug-in information") << window(PluginInfoWindowTable(), CheckBinding<PluginInfoHandles>);
    // The new-site wizard's parts bind inside the whole window, where their parents are.
    const auto wizard_part = [](auto controls, auto check) {
      QWidget host;
      BuildWindow(&host, NewSiteWizardTable(), 1.0);
      return check(&host, controls());
    };
    QTest::newRow("wizard welcome") << wizard_part(WizardWelcomeControls, CheckBinding<WizardWelcomeHandles>);
    QTest::newRow("wizard header") << wizard_part(WizardHeaderControls, CheckBinding<WizardHeaderHandles>);
    // The input pages' handles are named by their entries.
    for (const WizardInputPageEntry& entry : WizardInputPages()) {
      // The entry is captured by reference, which is sound because the lambdas run at once, within
      // this loop pass, and the row keeps only their result.
      const auto check_entry = [&entry](const QObject* root, const std::vector<ControlEntry>& table) {
        WizardInputHandles handles{.entry = &entry};
        ControlBinder binder(root, table);
        handles.Bind(binder);
        return binder.UnboundActiveEntries();
      };
      // Each input page becomes its own data row, named by its page.
      QTest::newRow(entry.page) << wizard_part([&entry] { return WizardInputControls(entry); }, check_entry);
    }
    QTest::newRow("wizard finish") << wizard_part(WizardFinishControls, CheckBinding<WizardFinishHandles>);
    QTest::newRow("wizard buttons") << wizard_part(WizardButtonControls, CheckBinding<WizardButtonHandles>);
  }
  // All binding work happens in the data function, so each row passes only when its list of
  // unbound entries is empty.
  void HandlesAgreeWithTheirTables() {
    QFETCH(QStringList, unbound);
    QCOMPARE(unbound, QStringList());
  }
};

QTEST_MAIN(WindowBuilderTest)
#include "window_builder_test.moc"
