// UpdatePage's check against a real Kovra site standing in for the update server, the update
// window it opens, and the updater links.
#include <QFile>
#include <QLabel>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

#include "manager/core/tests/real_worker.h"
#include "manager/ui/link_label.h"
#include "manager/ui/main_window.h"
#include "manager/ui/update_window.h"
#include "manager/ui/window_builder.h"
#include "platform/ini_profile.h"

using namespace kovra::manager;

namespace {

// Waits are generous: the machine may be busy, and the update check has its own time-outs.
constexpr int kPatienceMs = 60000;

// The update page's place among the main window's tabs, used both to fill that page and to check
// that a newer version brings its tab to the front.
constexpr int kUpdatePageIndex = 7;

// Each case's files lie under a folder of their own; the update server's address carries it.
void WriteServerCase(testing::RealWorkerInstallation& installation, const std::string& folder,
                     const std::string& version_text) {
  // The page reads a version text from the case's folder, and kovra.php links a picture back on
  // the same local site and holds a script, so the update window's handling of both can be checked
  // through the site's access log.
  installation.WriteFile("site/" + folder + "/Kovra/version.txt", version_text);
  installation.WriteFile("site/" + folder + "/kovra.php",
                         "<html><body><p>新版本的说明</p><img src=\"http://127.0.0.1:" +
                             std::to_string(installation.Port()) + "/" + folder +
                             "/remote.png\"><script>document.write('scripted')</script></body></html>");
}

}  // namespace

class UpdatePageTest : public QObject {
  Q_OBJECT
 private slots:
  // One worker serves every case. "same" matches the current version shown on the page, "crlf"
  // differs from it only by a line end, "newer" has other letters and markup, and "html" is an
  // error page rather than a version.
  void initTestCase() {
    installation_ = std::make_unique<testing::RealWorkerInstallation>();
    if (!installation_->Ready()) QSKIP("KOVRA_DIST_DIR holds no Kovra");
    WriteServerCase(*installation_, "newer", "kovra/<b>0.5.0</b>");
    WriteServerCase(*installation_, "same", "Kovra/0.4.6");
    WriteServerCase(*installation_, "crlf", "Kovra/0.4.6\r\n");
    WriteServerCase(*installation_, "html", "<html><body>Service unavailable</body></html>");
    QVERIFY(installation_->StartWorker());
  }
  void cleanupTestCase() { installation_.reset(); }

  // Only an exact match counts as up to date: the "line end" row expects the trailing CRLF kept in
  // the label and the version treated as newer, while an HTML page, a port nobody listens on and
  // an empty address all report the server as unreachable and hide the state text.
  void TheCheckSetsThePageByTheFetchedText_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("newer");
    QTest::addColumn<QString>("state");
    const QString site = QString::fromStdString(installation_->SiteAddress());
    QTest::newRow("up to date") << site + "/same" << "官方版本： Kovra/0.4.6" << false << "您正在使用的版本是最新的。";
    QTest::newRow("line end") << site + "/crlf" << "官方版本： Kovra/0.4.6\r\n" << true
                              << "建议到项目网站下载更新，可以获取新功能和错误修复。";
    QTest::newRow("html page") << site + "/html" << "官方版本： 无法连接到服务器" << false << "";
    QTest::newRow("nothing listens")
        << QString("http://127.0.0.1:%1").arg(testing::FreeLoopbackPort()) << "官方版本： 无法连接到服务器" << false
        << "";
    QTest::newRow("no address") << "" << "官方版本： 无法连接到服务器" << false << "";
  }
  void TheCheckSetsThePageByTheFetchedText() {
    QFETCH(QString, address);
    QFETCH(QString, label);
    QFETCH(bool, newer);
    QFETCH(QString, state);
    ManagerContext context;
    SetUpdateServer(context, address);
    // The window is made only after the server address is written, and until Fill runs the
    // published label shows the fetching text.
    MainWindow window(context);
    auto* published = Control<QLabel>(&window, "透明标签12");
    QCOMPARE(published->text(), QString("官方版本： 正在获取版本信息..."));
    QCOMPARE(Control<QLabel>(&window, "透明标签15")->text(), QString("当前版本： Kovra/0.4.6"));
    QCOMPARE(Control<QLabel>(&window, "透明标签13")->text(), QString("Kovra Web Server 管理器"));
    window.Page(kUpdatePageIndex)->Fill();
    // The check runs in the background, so the test waits for the label to leave its fetching text
    // before comparing.
    QTRY_VERIFY_WITH_TIMEOUT(published->text() != "官方版本： 正在获取版本信息...", kPatienceMs);
    QCOMPARE(published->text(), label);
    // isHidden reflects only an explicit hide, unlike isVisible, which would be false for every
    // label on a tab not shown.
    auto* state_label = Control<QLabel>(&window, "透明标签17");
    QCOMPARE(!state_label->isHidden(), !state.isEmpty());  // its tab may be in the back
    if (!state.isEmpty()) QCOMPARE(state_label->text(), state);
    // Both updater links, the bold label and timer 4 appear together, only when the fetched
    // version is newer.
    QCOMPARE(!Control<QWidget>(&window, "透明标签18")->isHidden(), newer);
    QCOMPARE(!Control<QWidget>(&window, "透明标签19")->isHidden(), newer);
    QCOMPARE(published->font().bold(), newer);
    QCOMPARE(Control<QTimer>(&window, "时钟4")->isActive(), newer);
  }

  void ANewerVersionOpensTheUpdateWindowOnceWithItsText() {
    ManagerContext context;
    SetUpdateServer(context, QString::fromStdString(installation_->SiteAddress()) + "/newer");
    MainWindow window(context);
    window.Page(kUpdatePageIndex)->Fill();
    auto* published = Control<QLabel>(&window, "透明标签12");
    // The markup in the fetched text must show literally.
    QTRY_COMPARE_WITH_TIMEOUT(published->text(), QString("官方版本： kovra/<b>0.5.0</b>"), kPatienceMs);
    QCOMPARE(published->textFormat(), Qt::PlainText);  // the fetched text is never markup
    QCOMPARE(published->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QCOMPARE(Control<QTabWidget>(&window, "选择夹1")->currentIndex(), kUpdatePageIndex);

    UpdateWindow* update = nullptr;
    // The assignment sits in the condition so that, once the wait succeeds, update points at the
    // window that was found.
    QTRY_VERIFY_WITH_TIMEOUT((update = window.findChild<UpdateWindow*>("KOVRA_GUI_UPDATE")) != nullptr, kPatienceMs);
    // Opening the update window stops timer 4, so it does not open a second time.
    QVERIFY(!Control<QTimer>(&window, "时钟4")->isActive());  // once per check
    QCOMPARE(update->windowTitle(), QString("最新版本：kovra/<b>0.5.0</b>"));
    // The browser is read only after its page has loaded.
    QTRY_VERIFY_WITH_TIMEOUT(!update->PageLoading(), kPatienceMs);
    auto* browser = Control<QTextBrowser>(update, "超文本浏览框1");
    QVERIFY(browser->toPlainText().contains("新版本的说明"));
    // The script's output must not appear, so the script never ran.
    QVERIFY(!browser->toPlainText().contains("scripted"));
    // The page was fetched, its picture never: the site's access log shows the one and not the other.
    QTRY_VERIFY_WITH_TIMEOUT(AccessLog().contains("/newer/kovra.php"), kPatienceMs);
    QVERIFY(!AccessLog().contains("remote.png"));

    // "新版内容" opens it again with the product's name in the title.
    update->close();
    // Waiting until no child by that name remains keeps the next lookup from finding the closed
    // window again.
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<UpdateWindow*>("KOVRA_GUI_UPDATE") == nullptr, kPatienceMs);
    auto* link = Control<LinkLabel>(&window, "透明标签19");
    QTest::mouseClick(link, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT((update = window.findChild<UpdateWindow*>("KOVRA_GUI_UPDATE")) != nullptr, kPatienceMs);
    // Opened from the link, the title carries the product's name instead of the fetched version.
    QCOMPARE(update->windowTitle(), QString("最新版本：Kovra"));
  }

  // The marker is touched by a relative path, so finding it in the program folder also requires
  // the updater to run with that folder as its working directory.
  void TheUpdaterStartsFromTheProgramFolderWhenPresent() {
    ManagerContext context;
    context.program_folder = QString::fromStdString(installation_->Root());
    context.config_path = context.program_folder + "/Config/Kovra.ini";
    MainWindow window(context);
    const QString marker = context.program_folder + "/updater-ran";
    // Missing: nothing happens and nothing is reported.
    QTest::mouseClick(Control<LinkLabel>(&window, "透明标签18"), Qt::LeftButton);
    installation_->WriteFile("KovraUpdater", "#!/bin/sh\ntouch updater-ran\n");
    // The script must be executable before the link can run it.
    chmod((installation_->Root() + "/KovraUpdater").c_str(), 0755);
    QTest::mouseClick(Control<LinkLabel>(&window, "透明标签18"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), kPatienceMs);
    // Removing the marker makes the next wait prove a fresh run.
    QFile::remove(marker);
    // "更新(&U)" starts it and closes the window.
    OpenUpdateWindow(context);
    // OpenUpdateWindow on the context makes the window a child of the main window, where the
    // lookup finds it.
    auto* update = window.findChild<UpdateWindow*>("KOVRA_GUI_UPDATE");
    QVERIFY(update);
    QTest::mouseClick(Control<QWidget>(update, "更新"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), kPatienceMs);
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<UpdateWindow*>("KOVRA_GUI_UPDATE") == nullptr, kPatienceMs);
    QFile::remove(marker);
    // The shared installation outlives this case, so the updater and marker are removed for the
    // cases after it.
    QFile::remove(context.program_folder + "/KovraUpdater");
  }

 private:
  // Points the context at the shared installation and writes the address as UpdateServer in its
  // Settings section; an empty address is written as it is.
  void SetUpdateServer(ManagerContext& context, const QString& address) {
    context.program_folder = QString::fromStdString(installation_->Root());
    context.config_path = context.program_folder + "/Config/Kovra.ini";
    QVERIFY(kovra::platform::WriteProfileString(context.config_path.toStdString(), "Settings", "UpdateServer",
                                                address.toStdString()).ok());
  }
  // Reads the worker's log for the Test site; when it cannot be opened the empty result makes
  // every contains check false.
  QString AccessLog() const {
    QFile log(QString::fromStdString(installation_->Root()) + "/WebLogs/Test.log");
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  }

  // Made in initTestCase and released in cleanupTestCase, so all cases share one running worker.
  std::unique_ptr<testing::RealWorkerInstallation> installation_;
};

QTEST_MAIN(UpdatePageTest)
#include "update_page_test.moc"
