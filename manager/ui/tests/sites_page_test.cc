// The site list, the site editor and deleting a site, on a temporary installation folder.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <functional>

#include "manager/ui/main_window.h"
#include "manager/ui/site_edit_window.h"
#include "manager/ui/sites_page.h"
#include "manager/ui/window_builder.h"
#include "site_test_boxes.h"
#include "site_test_installation.h"
#include "restart_counter.h"
#include "site_test_shots.h"

using namespace kovra::manager;
using namespace kovra::manager::testing;

namespace {

// Two certificates, Alpha and Beta, each with its own section; the site editor's certificate box
// is expected to list exactly these two names in this order.
const char kSettings[] =
    "[SSL]\r\nCert=Alpha,Beta\r\nDefault=Alpha\r\n"
    "[Alpha]\r\nFile=/a.crt\r\nCA=/ca.crt\r\nSecret=/a.key\r\n"
    "[Beta]\r\nFile=/b.crt\r\nCA=/ca.crt\r\nSecret=/b.key\r\n";

// A valid site: port 8080, run_level EXEC, SSL on with ssl_section written as "beta" in lower
// case, and a trailing [CGI] section that the editor is expected to carry through unchanged when
// it rewrites the file.
const char kSiteA[] =
    "[VirtualHost]\r\nhost=a.test\r\nport=8080\r\ndoc_root=/srv/a\r\ndefault_pages=index.html\r\n"
    "run_level=EXEC\r\nuse_ssl=1\r\nssl_section=beta\r\n[CGI]\r\napp=/usr/lib/cgi-bin/run\r\n";

// A main window on a temporary installation whose site page has been filled.
struct SitesFixture {
  // The settings file is written before any window exists, so the page reads it when Fill runs;
  // config_path points into the temporary root, never into a real installation.
  SitesFixture() {
    installation.Write("Config/Kovra.ini", kSettings);
    context.program_folder = QString::fromStdString(installation.root());
    context.config_path = context.program_folder + "/Config/Kovra.ini";
  }
  // Tests write their Hosts files before calling Open, because Fill on page 2 (the sites tab, as
  // the tab index in the first test shows) reads the folder once; files written later appear only
  // after a refresh. Restarts are counted into `restarts` instead of being carried out.
  void Open() {
    window = std::make_unique<MainWindow>(context);
    CountRestartsInstead(context, &restarts);
    window->Page(2)->Fill();
  }
  QTreeWidget* List() const { return Control<QTreeWidget>(window.get(), "站点列表"); }
  QStringList Row(int index) const {
    QStringList columns;
    // Seven columns: name, host, port, site folder, default pages, SSL yes or no, and certificate
    // section, in the order the Row comparisons below expect.
    for (int column = 0; column < 7; ++column) columns << List()->topLevelItem(index)->text(column);
    return columns;
  }
  void Select(int index) const { List()->setCurrentItem(List()->topLevelItem(index)); }
  // findChild matches by object name, so this finds an action only when its object name equals its
  // menu text, mnemonic included.
  QAction* MenuItem(const char* text) const {
    return window->Menu("虚拟主机(&V)")->findChild<QAction*>(QString::fromUtf8(text));
  }

  // Presses `button` of the page, which opens a modal window, and runs `drive` on that window.
  // The window is closed afterwards whatever drive did, so a failed check never leaves it open.
  void WithModal(const char* button, const std::function<void(QDialog*)>& drive) {
    // The click below does not return while the modal window is open, so the check is queued first
    // and runs inside the dialog's own event loop; the captures by reference stay valid because
    // WithModal has not returned yet.
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      drive(dialog);
      // Called with its class name so that virtual dispatch to any override of done is skipped; a
      // window that drive already closed, for example through Cancel, is left alone.
      if (dialog->isVisible()) dialog->QDialog::done(QDialog::Rejected);
    });
    QTest::mouseClick(Control<QPushButton>(window.get(), button), Qt::LeftButton);
  }

  // Members are destroyed in reverse order: the window goes first, while the recorded boxes still
  // answer and before the temporary folder is removed.
  TempInstallation installation;
  ManagerContext context;
  RecordedBoxes boxes;
  // Incremented for each restart the page asks for; a test expects 1 after a successful save or
  // delete and 0 after any refusal or failure.
  int restarts = 0;
  std::unique_ptr<MainWindow> window;
};

}  // namespace

class SitesPageTest : public QObject {
  Q_OBJECT
 private slots:
  // a.ini is valid; b.INI is still listed despite its upper-case extension, its port "abc" shows
  // as 0 and use_ssl=2 shows as 否 with no certificate; c.ini has no doc_root, so it is left out
  // and reported in exactly one error box.
  void ListsSitesAndReportsBrokenFiles() {
    SitesFixture fixture;
    fixture.installation.Write("Hosts/a.ini", kSiteA);
    fixture.installation.Write("Hosts/b.INI", "[VirtualHost]\r\nhost=b.test\r\nport=abc\r\ndoc_root=/srv/b\r\n"
                                              "default_pages=i.htm\r\nuse_ssl=2\r\n");
    fixture.installation.Write("Hosts/c.ini", "[VirtualHost]\r\nhost=c.test\r\n");
    fixture.Open();
    QCOMPARE(fixture.List()->topLevelItemCount(), 2);
    QCOMPARE(fixture.Row(0), (QStringList{"a", "a.test", "8080", "/srv/a", "index.html", "是", "beta"}));
    QCOMPARE(SiteRowPicture(fixture.List()->topLevelItem(0)), 3);
    QCOMPARE(fixture.Row(1), (QStringList{"b", "b.test", "0", "/srv/b", "i.htm", "否", ""}));
    QCOMPARE(SiteRowPicture(fixture.List()->topLevelItem(1)), 0);
    QCOMPARE(fixture.boxes.calls.size(), 1);
    QCOMPARE(fixture.boxes.Last().text, "无法加载虚拟主机：" + fixture.context.program_folder +
                                            "/Hosts/c.ini\r\n网站目录 doc_root 配置错误。");
    QCOMPARE(fixture.boxes.Last().title, QString("Error"));
    QCOMPARE(fixture.boxes.Last().style, unsigned(MB_ICONERROR));
    // Tab 2 is made current and the window shown only for the screenshot, which is written only
    // when KOVRA_SCREENSHOT_DIR is set.
    Control<QTabWidget>(fixture.window.get(), "选择夹1")->setCurrentIndex(2);
    fixture.window->show();
    SaveShot(fixture.window.get(), "sites-page");
  }

  void EditorSavesWhatWasTypedAndKeepsTheRest() {
    SitesFixture fixture;
    fixture.installation.Write("Hosts/a.ini", kSiteA);
    fixture.Open();
    fixture.Select(0);
    ChosenFolder folder("/srv/picked");
    fixture.WithModal("编辑", [&](QDialog* editor) {
      QCOMPARE(editor->objectName(), QString("KOVRA_GUI_A_E_VHOST"));
      QCOMPARE(editor->windowTitle(), QString("编辑网站..."));
      SaveShot(editor, "site-editor");
      QCOMPARE(Control<QLineEdit>(editor, "网站名称")->text(), QString("a"));
      QCOMPARE(Control<QLineEdit>(editor, "端口")->text(), QString("8080"));
      auto* certificates = Control<QComboBox>(editor, "绑定证书");
      QVERIFY(certificates->isEnabled());
      QCOMPARE(certificates->count(), 2);
      QCOMPARE(certificates->currentText(), QString("Beta"));  // the first name beginning with "beta"
      // The item data is not the row index: Beta sits at index 1 but carries 2.
      QCOMPARE(certificates->currentData().toInt(), 2);
      QVERIFY(Control<QCheckBox>(editor, "允许运行")->isChecked());

      // ChosenFolder answers the folder dialog with /srv/picked; the dialog is expected to start
      // at the program folder.
      QTest::mouseClick(Control<QPushButton>(editor, "浏览文件夹"), Qt::LeftButton);
      QCOMPARE(folder.title, QString("请选择一个目录作为网站的主目录。"));
      QCOMPARE(folder.initial, fixture.context.program_folder);
      QCOMPARE(Control<QLineEdit>(editor, "站点目录")->text(), QString("/srv/picked"));
      // The host is typed with surrounding spaces: the file keeps them as typed, while the list
      // row shows it trimmed. Choosing index 0 writes ssl_section=Alpha, and unchecking 允许运行
      // writes run_level=static in place of EXEC.
      Control<QLineEdit>(editor, "绑定域名")->setText(" www.a.test ");
      Control<QLineEdit>(editor, "端口")->setText("8081");
      Control<QComboBox>(editor, "绑定证书")->setCurrentIndex(0);
      Control<QCheckBox>(editor, "允许运行")->setChecked(false);
      QTest::mouseClick(Control<QPushButton>(editor, "保存"), Qt::LeftButton);
      QVERIFY(!editor->isVisible());
      QCOMPARE(fixture.boxes.Last().text, QString("成功地进行了编辑操作。"));
      QCOMPARE(fixture.boxes.Last().title, QString("编辑虚拟主机"));
      // The success box must be owned by the editor, not the main window, so it appears over the
      // modal window.
      QCOMPARE(fixture.boxes.Last().owner, editor);
    });
    QCOMPARE(fixture.restarts, 1);
    // Keys not on the form (default_pages, use_ssl) and the whole [CGI] section are expected back
    // unchanged and in their original order.
    QCOMPARE(fixture.installation.Read("Hosts/a.ini"),
             std::string("[VirtualHost]\r\nhost= www.a.test \r\nport=8081\r\ndoc_root=/srv/picked\r\n"
                         "default_pages=index.html\r\nrun_level=static\r\nuse_ssl=1\r\nssl_section=Alpha\r\n"
                         "[CGI]\r\napp=/usr/lib/cgi-bin/run\r\n"));
    QCOMPARE(fixture.Row(0), (QStringList{"a", "www.a.test", "8081", "/srv/picked", "index.html", "否", "Alpha"}));
  }

  // A site file, a folder and a certificate written by an older tool in the legacy code page: shown as
  // what they say, and written back byte for byte where the operator changed nothing.
  void EditorKeepsUntouchedLegacyValuesByteForByte() {
    SitesFixture fixture;
    const std::string gbk_name = "\xD6\xD0\xCE\xC4";                    // 中文
    const std::string gbk_folder = "/srv/\xB9\xDC\xC0\xED\xD4\xB1";  // /srv/管理员
    fixture.installation.Write("Config/Kovra.ini", "[SSL]\r\nCert=Alpha," + gbk_name + "\r\nDefault=Alpha\r\n"
                               "[Alpha]\r\nFile=/a.crt\r\nCA=/ca.crt\r\nSecret=/a.key\r\n"
                               "[" + gbk_name + "]\r\nFile=/b.crt\r\nCA=/ca.crt\r\nSecret=/b.key\r\n");
    // The site's file name, its folder and its certificate name are all in the legacy bytes; only
    // the port is changed below, so the file read back must differ from this one only in port=81.
    fixture.installation.Write("Hosts/" + gbk_name + ".ini",
                               "[VirtualHost]\r\nhost=a.test\r\nport=80\r\ndoc_root=" + gbk_folder +
                                   "\r\ndefault_pages=index.html\r\nrun_level=static\r\nuse_ssl=1\r\nssl_section=" +
                                   gbk_name + "\r\n");
    fixture.Open();
    QCOMPARE(fixture.Row(0), (QStringList{"中文", "a.test", "80", "/srv/管理员", "index.html", "否", "中文"}));
    fixture.Select(0);
    fixture.WithModal("编辑", [&](QDialog* editor) {
      QCOMPARE(Control<QLineEdit>(editor, "网站名称")->text(), QString("中文"));
      QCOMPARE(Control<QLineEdit>(editor, "站点目录")->text(), QString("/srv/管理员"));
      QCOMPARE(Control<QComboBox>(editor, "绑定证书")->currentText(), QString("中文"));
      Control<QLineEdit>(editor, "端口")->setText("81");
      QTest::mouseClick(Control<QPushButton>(editor, "保存"), Qt::LeftButton);
      QCOMPARE(fixture.boxes.Last().text, QString("成功地进行了编辑操作。"));
    });
    QCOMPARE(fixture.installation.Read("Hosts/" + gbk_name + ".ini"),
             "[VirtualHost]\r\nhost=a.test\r\nport=81\r\ndoc_root=" + gbk_folder +
                 "\r\ndefault_pages=index.html\r\nrun_level=static\r\nuse_ssl=1\r\nssl_section=" + gbk_name + "\r\n");
  }

  // Each refusal must keep the editor open, show an error box owned by it, and leave both site
  // files and the restart count as they were.
  void EditorRefusalsKeepTheWindowAndTheFile() {
    SitesFixture fixture;
    fixture.installation.Write("Hosts/a.ini", kSiteA);
    fixture.installation.Write("Hosts/other.ini", "[VirtualHost]\r\nhost=o\r\n");
    fixture.Open();
    fixture.Select(0);
    fixture.WithModal("编辑", [&](QDialog* editor) {
      auto save = [&] {
        QTest::mouseClick(Control<QPushButton>(editor, "保存"), Qt::LeftButton);
        QVERIFY(editor->isVisible());
        QCOMPARE(fixture.boxes.Last().owner, editor);
        QCOMPARE(fixture.boxes.Last().style, unsigned(MB_ICONERROR));
      };
      // A host made only of a space counts as empty.
      Control<QLineEdit>(editor, "绑定域名")->setText(" ");
      save();
      QCOMPARE(fixture.boxes.Last().text, QString("请填写完整所有信息！"));
      QCOMPARE(fixture.boxes.Last().title, QString("错误"));
      Control<QLineEdit>(editor, "绑定域名")->setText("a.test");

      // Unchecking keeps the choice; checking again picks the row's certificate again.
      auto* ssl = Control<QCheckBox>(editor, "启用");
      auto* certificates = Control<QComboBox>(editor, "绑定证书");
      // With the selection cleared, unchecking and checking SSL again must reselect the
      // certificate named by the row, Beta.
      certificates->setCurrentIndex(-1);
      QTest::mouseClick(ssl, Qt::LeftButton);
      QVERIFY(!certificates->isEnabled());
      QTest::mouseClick(ssl, Qt::LeftButton);
      QCOMPARE(certificates->currentText(), QString("Beta"));
      // The list follows the box however it changes: set by code, or through accessibility, whose one
      // action for a check box is Toggle.
      ssl->setChecked(false);
      QVERIFY(!certificates->isEnabled());
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(ssl);
      QVERIFY(accessible && accessible->actionInterface());
      accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
      QVERIFY(ssl->isChecked());
      QVERIFY(certificates->isEnabled());
      QCOMPARE(certificates->currentText(), QString("Beta"));
      // SSL on with no certificate chosen is refused at save time.
      certificates->setCurrentIndex(-1);
      save();
      QCOMPARE(fixture.boxes.Last().text, QString("请选择该网站所绑定的证书。"));
      certificates->setCurrentIndex(1);

      // OTHER differs only in letter case from the existing other.ini and is still refused as a
      // duplicate.
      Control<QLineEdit>(editor, "网站名称")->setText("OTHER");
      save();
      QCOMPARE(fixture.boxes.Last().text, QString("该网站已经存在，请再确认一下。"));
      Control<QLineEdit>(editor, "网站名称")->setText("a");
      // 70000 is above 65535, so the port is refused even though it is a number.
      Control<QLineEdit>(editor, "端口")->setText("70000");
      save();
      QCOMPARE(fixture.boxes.Last().text, QString("端口必须是 1 到 65535 之间的数字。"));
      // Cancel closes the editor itself, so WithModal finds it hidden and does not close it a
      // second time.
      QTest::mouseClick(Control<QPushButton>(editor, "取消"), Qt::LeftButton);
      QVERIFY(!editor->isVisible());
    });
    QCOMPARE(fixture.restarts, 0);
    QCOMPARE(fixture.installation.Read("Hosts/a.ini"), std::string(kSiteA));
    QCOMPARE(fixture.installation.Read("Hosts/other.ini"), std::string("[VirtualHost]\r\nhost=o\r\n"));
  }

  // Answering IDNO to the yes/no warning keeps the file; the second attempt goes through the menu
  // action with IDYES, deletes it, restarts once, and leaves only the placeholder row.
  void DeleteAsksFirstAndReportsWhatHappened() {
    SitesFixture fixture;
    fixture.installation.Write("Hosts/a.ini", kSiteA);
    fixture.Open();
    fixture.Select(0);
    fixture.boxes.answer = IDNO;
    QTest::mouseClick(Control<QPushButton>(fixture.window.get(), "删除"), Qt::LeftButton);
    QCOMPARE(fixture.boxes.Last().text, QString("你确定要删除网站：a 吗？"));
    QCOMPARE(fixture.boxes.Last().style, unsigned(MB_YESNO | MB_ICONWARNING));
    QVERIFY(fixture.installation.Exists("Hosts/a.ini"));

    fixture.boxes.answer = IDYES;
    fixture.MenuItem("删除网站...(&D)")->trigger();
    QVERIFY(!fixture.installation.Exists("Hosts/a.ini"));
    QCOMPARE(fixture.restarts, 1);
    QCOMPARE(fixture.boxes.Last().text, QString("已成功删除该网站。"));
    QCOMPARE(fixture.boxes.Last().title, QString("站点管理"));
    QCOMPARE(fixture.Row(0)[0], QString("无任何虚拟主机"));
  }

  // The file is removed behind the list's back, so the delete fails: the error box starts with the
  // file's path, no restart is asked for, and no success box appears.
  void DeleteThatFailsIsReportedWithoutRestart() {
    SitesFixture fixture;
    fixture.installation.Write("Hosts/a.ini", kSiteA);
    fixture.Open();
    fixture.Select(0);
    std::filesystem::remove(fixture.installation.Path("Hosts/a.ini"));  // gone behind the list's back
    QTest::mouseClick(Control<QPushButton>(fixture.window.get(), "删除"), Qt::LeftButton);
    QCOMPARE(fixture.restarts, 0);
    QVERIFY(fixture.boxes.Last().text.startsWith("无法删除该网站：" + fixture.context.program_folder + "/Hosts/a.ini"));
    QCOMPARE(fixture.boxes.Last().style, unsigned(MB_ICONERROR));
    QVERIFY(!fixture.boxes.Texts().contains("已成功删除该网站。"));
  }

  // With an empty Hosts folder the list shows one placeholder row with (*), port 80 and the
  // installation's WebRoot. Editing with nothing selected and then with the placeholder selected
  // give two different messages, and deleting gives the second one again: three boxes in all.
  void CommandsWithoutASiteSayWhy() {
    SitesFixture fixture;
    fixture.Open();
    QCOMPARE(fixture.Row(0), (QStringList{"无任何虚拟主机", "(*)", "80", fixture.context.program_folder + "/WebRoot",
                                          "index.html", "否", ""}));
    QTest::mouseClick(Control<QPushButton>(fixture.window.get(), "编辑"), Qt::LeftButton);
    QCOMPARE(fixture.boxes.Last().text, QString("请选择一个站点再进行操作。"));
    QCOMPARE(fixture.boxes.Last().title, QString("虚拟主机管理"));
    fixture.Select(0);
    QTest::mouseClick(Control<QPushButton>(fixture.window.get(), "编辑"), Qt::LeftButton);
    QCOMPARE(fixture.boxes.Last().text, QString("当前没有任何虚拟主机。"));
    QTest::mouseClick(Control<QPushButton>(fixture.window.get(), "删除"), Qt::LeftButton);
    QCOMPARE(fixture.boxes.Last().text, QString("当前没有任何虚拟主机。"));
    QCOMPARE(fixture.boxes.Last().title, QString("站点管理"));
    QCOMPARE(fixture.boxes.calls.size(), 3);
  }

  void PopUpMenuFollowsTheSelection() {
    SitesFixture fixture;
    fixture.installation.Write("Hosts/a.ini", kSiteA);
    fixture.Open();
    QMenu* menu = fixture.window->Menu("虚拟主机(&V)");
    QAction* add = fixture.MenuItem("新建网站...(&N)");
    QAction* edit = fixture.MenuItem("编辑网站...(&E)");
    QAction* remove = fixture.MenuItem("删除网站...(&D)");

    // A point below the only row opens no menu; a point on a row opens it.
    emit fixture.List()->customContextMenuRequested(QPoint(5, 150));  // below the rows
    QVERIFY(!menu->isVisible());
    emit fixture.List()->customContextMenuRequested(QPoint(5, 5));
    QVERIFY(menu->isVisible());
    // With no selection, New is visible and enabled while Edit and Delete are disabled; once a row
    // is selected, New is hidden and disabled while Edit and Delete are enabled.
    QVERIFY(add->isVisible() && add->isEnabled());
    QVERIFY(!edit->isEnabled() && !remove->isEnabled());
    menu->hide();

    fixture.Select(0);
    emit fixture.List()->customContextMenuRequested(QPoint(5, 5));
    QVERIFY(!add->isVisible() && !add->isEnabled());
    QVERIFY(edit->isEnabled() && remove->isEnabled());
    menu->hide();

    // b.ini is written after Open, so it shows in the list only after the refresh action fills the
    // page again.
    fixture.installation.Write("Hosts/b.ini", kSiteA);
    fixture.MenuItem("刷新(&R)")->trigger();
    QCOMPARE(fixture.List()->topLevelItemCount(), 2);
  }
};

QTEST_MAIN(SitesPageTest)
#include "sites_page_test.moc"
