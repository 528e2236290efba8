// The new-site wizard: its steps, checks and the file it writes, opened from the site page.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include "manager/ui/main_window.h"
#include "manager/ui/new_site_wizard.h"
#include "manager/ui/window_builder.h"
#include "restart_counter.h"
#include "site_test_boxes.h"
#include "site_test_installation.h"
#include "site_test_shots.h"

using namespace kovra::manager;
using namespace kovra::manager::testing;

namespace {

// Shared by the three tests: a temporary installation, a context pointing at its root and its
// Kovra.ini, recorded boxes and a restart count.
struct WizardFixture {
  WizardFixture() {
    context.program_folder = QString::fromStdString(installation.root());
    context.config_path = context.program_folder + "/Config/Kovra.ini";
    CountRestartsInstead(context, &restarts);
  }
  TempInstallation installation;
  ManagerContext context;
  RecordedBoxes boxes;
  int restarts = 0;
};

// A step's check can refuse Forward, and then the step does not change, as happens on step 1 with
// an empty name.
void Forward(QDialog* wizard) { QTest::mouseClick(Control<QPushButton>(wizard, "下一步"), Qt::LeftButton); }
void Back(QDialog* wizard) { QTest::mouseClick(Control<QPushButton>(wizard, "上一步"), Qt::LeftButton); }
// Uses setText rather than typed keys, so a field can be filled on a page that is not shown yet.
void Type(QDialog* wizard, const char* box, const QString& text) { Control<QLineEdit>(wizard, box)->setText(text); }
QString StepTitle(QDialog* wizard) { return Control<QLabel>(wizard, "步骤标题")->text(); }

}  // namespace

class NewSiteWizardTest : public QObject {
  Q_OBJECT
 private slots:
  // Drives the wizard from the site page's add button through every step, then checks the written
  // host file and the site list.
  void CreatesASiteFromThePage() {
    WizardFixture fixture;
    MainWindow window(fixture.context);
    CountRestartsInstead(fixture.context, &fixture.restarts);
    window.Page(2)->Fill();
    ChosenFolder folder("/srv/new site");
    // The add click below does not return while the wizard is modal, so the steps run from a
    // zero-delay timer that fires inside the wizard's loop.
    QTimer::singleShot(0, [&] {
      auto* wizard = qobject_cast<NewSiteWizard*>(QApplication::activeModalWidget());
      QVERIFY(wizard);
      // The site list is disabled while the wizard is open; the end of the test sees it enabled
      // again.
      QVERIFY(!Control<QTreeWidget>(&window, "站点列表")->isEnabled());
      QCOMPARE(wizard->objectName(), QString("AFX_KOVRA_NEWSITE_WIZARD"));
      QCOMPARE(wizard->windowTitle(), QString("新建网站向导"));
      QCOMPARE(wizard->size(), QSize(498, 350));
      QCOMPARE(Control<QLabel>(wizard, "欢迎说明")->text(), QString("这个向导将会帮助你使用柯瓦网站服务器创建一个新的网站。"));
      QVERIFY(!Control<QPushButton>(wizard, "上一步")->isVisible());
      SaveShot(wizard, "wizard-0");

      Forward(wizard);
      QCOMPARE(wizard->step(), 1);
      QCOMPARE(StepTitle(wizard), QString("键入站点名称"));
      Forward(wizard);
      QCOMPARE(fixture.boxes.Last().text, QString("站点名字不能为空！"));
      // Refusal boxes are owned by the wizard, not by the main window.
      QCOMPARE(fixture.boxes.Last().owner, wizard);
      QCOMPARE(wizard->step(), 1);
      Type(wizard, "站点名称", "我的网站");
      SaveShot(wizard, "wizard-1");
      Forward(wizard);

      QCOMPARE(StepTitle(wizard), QString("键入站点域名"));
      QCOMPARE(Control<QLineEdit>(wizard, "站点端口")->text(), QString("80"));
      Type(wizard, "站点域名", "new.test");
      // A zero port, a non-number and an empty port are each refused the same way, and the wizard
      // stays on step 2.
      for (const char* refused : {"0", "abc", ""}) {
        Type(wizard, "站点端口", refused);
        Forward(wizard);
        QCOMPARE(fixture.boxes.Last().text, QString("站点域名或端口不能为空！"));
        QCOMPARE(wizard->step(), 2);
      }
      // "8080x" passes the check and is carried as typed into the summary and the host file.
      Type(wizard, "站点端口", "8080x");
      SaveShot(wizard, "wizard-2");
      Forward(wizard);

      QCOMPARE(wizard->step(), 3);
      Forward(wizard);
      QCOMPARE(fixture.boxes.Last().text, QString("网站主目录不能为空！"));
      // The browse button fills the folder field with the path given to ChosenFolder above.
      QTest::mouseClick(Control<QPushButton>(wizard, "浏览文件夹"), Qt::LeftButton);
      QCOMPARE(folder.owner, wizard);
      QCOMPARE(Control<QLineEdit>(wizard, "站点目录")->text(), QString("/srv/new site"));
      SaveShot(wizard, "wizard-3");
      Forward(wizard);

      QCOMPARE(StepTitle(wizard), QString("默认页面"));
      SaveShot(wizard, "wizard-4");
      Type(wizard, "默认页面", "index.html,index.htm");
      Forward(wizard);
      QCOMPARE(wizard->step(), 5);
      Control<QCheckBox>(wizard, "允许插件")->setChecked(true);
      SaveShot(wizard, "wizard-5");
      Forward(wizard);

      QCOMPARE(wizard->step(), 6);
      QVERIFY(Control<QWidget>(wizard, "完成页")->isVisible());
      QCOMPARE(Control<QPushButton>(wizard, "下一步")->text(), QString("完成(&F)"));
      SaveShot(wizard, "wizard-6");
      QCOMPARE(Control<QPlainTextEdit>(wizard, "摘要")->toPlainText(),
               QString("名称: 我的网站\n域名(主机头): new.test:8080x\n主目录: /srv/new site\n"
                       "默认页面: index.html,index.htm\n允许插件: 是\n"));
      // Going back from step 6 restores the next button's label and hides the finish page.
      Back(wizard);
      QCOMPARE(wizard->step(), 5);
      QCOMPARE(Control<QPushButton>(wizard, "下一步")->text(), QString("下一步(&N) >"));
      QVERIFY(!Control<QWidget>(wizard, "完成页")->isVisible());
      Forward(wizard);
      // The first forward returns to step 6; the second finishes, which closes the wizard, shows
      // the success box and counts one restart.
      Forward(wizard);
      QVERIFY(!wizard->isVisible());
      QCOMPARE(fixture.boxes.Last().text, QString("恭喜您，站点创建成功！"));
      QCOMPARE(fixture.boxes.Last().style, unsigned(MB_ICONINFORMATION));
      QCOMPARE(fixture.restarts, 1);
    });
    QTest::mouseClick(Control<QPushButton>(&window, "添加"), Qt::LeftButton);
    // Closes the wizard if a failed check left it open, so the test does not hang.
    if (QWidget* left_open = QApplication::activeModalWidget()) left_open->close();

    // The file is named after the site, and its keys come in this fixed order, followed by the CGI
    // and FastCGI defaults.
    QCOMPARE(fixture.installation.Read("Hosts/我的网站.ini"),
             std::string("[VirtualHost]\r\nhost=new.test\r\ndoc_root=/srv/new site\r\n"
                         "default_pages=index.html,index.htm\r\nport=8080x\r\nrun_level=exec\r\n"
                         "[CGI]\r\napp=\r\n[FastCGI]\r\nIP=127.0.0.1\r\nPort=9000\r\n"));
    auto* list = Control<QTreeWidget>(&window, "站点列表");
    QVERIFY(list->isEnabled());
    QCOMPARE(list->topLevelItem(0)->text(0), QString("我的网站"));
    // The list's third column shows 8080 for the port written as "8080x".
    QCOMPARE(list->topLevelItem(0)->text(2), QString("8080"));
  }

  // Back on the welcome step is ignored. Close, Escape and Cancel each ask for confirmation, and
  // only IDYES closes the wizard.
  void GoingBackToTheStartAndCancelling() {
    WizardFixture fixture;
    NewSiteWizard wizard(fixture.context, nullptr);
    wizard.show();
    Forward(&wizard);
    Back(&wizard);
    QCOMPARE(wizard.step(), 0);
    QVERIFY(Control<QWidget>(&wizard, "欢迎页")->isVisible());
    QVERIFY(!Control<QPushButton>(&wizard, "上一步")->isVisible());
    QVERIFY(Control<QPushButton>(&wizard, "下一步")->isDefault());
    Back(&wizard);
    QCOMPARE(wizard.step(), 0);

    Forward(&wizard);
    Type(&wizard, "站点名称", "x");
    // With IDNO, both the close here and the Escape below leave the wizard on step 1.
    fixture.boxes.answer = IDNO;
    wizard.close();
    QCOMPARE(fixture.boxes.Last().text, QString("确定要取消向导吗？\r\n注意：您所做的更改不会被保存！"));
    QCOMPARE(fixture.boxes.Last().style, unsigned(MB_YESNO | MB_ICONWARNING));
    QVERIFY(wizard.isVisible());
    QCOMPARE(wizard.step(), 1);
    QTest::keyClick(&wizard, Qt::Key_Escape);
    QVERIFY(wizard.isVisible());

    fixture.boxes.answer = IDYES;
    QTest::mouseClick(Control<QPushButton>(&wizard, "取消"), Qt::LeftButton);
    QVERIFY(!wizard.isVisible());
    QCOMPARE(wizard.result(), int(QDialog::Rejected));
    // Three confirmations were shown: one each for close, Escape and Cancel.
    QCOMPARE(fixture.boxes.calls.size(), 3);
    // A cancelled wizard writes nothing into Hosts.
    QVERIFY(std::filesystem::is_empty(fixture.installation.Path("Hosts")));
  }

  // Finish first checks the host and port against existing files, then the site name without
  // regard to case. It refuses both without writing or restarting.
  void FinishRefusesAnExistingSiteAndStaysOpen() {
    WizardFixture fixture;
    const std::string taken = "[VirtualHost]\r\nhost=old.test\r\ndoc_root=/srv\r\ndefault_pages=i.htm\r\nport=8080\r\n";
    fixture.installation.Write("Hosts/Shop.INI", taken);
    NewSiteWizard wizard(fixture.context, nullptr);
    wizard.show();
    Type(&wizard, "站点名称", "other");
    Type(&wizard, "站点域名", "old.test");
    Type(&wizard, "站点端口", "8080");
    Type(&wizard, "站点目录", "/srv/x");
    // Every field is filled up front, so six forwards reach step 6 without a refusal.
    for (int step = 0; step < 6; ++step) Forward(&wizard);
    QCOMPARE(wizard.step(), 6);
    Forward(&wizard);
    QCOMPARE(fixture.boxes.Last().text, QString("该域名已经在其他配置文件中使用。请再确认一下。"));
    Type(&wizard, "站点名称", "shop");
    // Port 8081 no longer clashes, so the name "shop" now runs into the existing Shop.INI.
    Type(&wizard, "站点端口", "8081");
    Forward(&wizard);
    QCOMPARE(fixture.boxes.Last().text, QString("该网站已经存在，请再确认一下。"));
    QVERIFY(wizard.isVisible());
    QCOMPARE(wizard.step(), 6);
    QCOMPARE(fixture.restarts, 0);
    QCOMPARE(fixture.installation.Read("Hosts/Shop.INI"), taken);
    // No second file differing only in case was created.
    QVERIFY(!fixture.installation.Exists("Hosts/shop.ini"));
  }
};

QTEST_MAIN(NewSiteWizardTest)
#include "new_site_wizard_test.moc"
