// The main window's start-up, limited mode, scaling, timers, hiding and status texts.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "manager/ui/link_label.h"
#include "manager/ui/service_page.h"
#include "manager/ui/status_bar_texts.h"
#include "manager/ui/tray_icon.h"
#include "manager/ui/window_builder.h"
#include "manager_test_support.h"
#include "platform/os_error.h"

using namespace kovra::manager;

namespace {

QString LabelText(QWidget* window, const char* name) { return Control<QLabel>(window, name)->text(); }
bool Enabled(QWidget* window, const char* name) { return Control<QWidget>(window, name)->isEnabled(); }
QAction* FileMenuItem(MainWindow& window, const char* item) { return Control<QAction>(window.Menu("文件(&F)"), item); }

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before every test function, so each window starts with rights already granted unless the
  // test sets the variable again.
  void init() { qputenv("KOVRA_MANAGER_ELEVATION", "elevated"); }

  void StartUpFillsTheTextsAndShowsTheServiceState() {
    TestInstallation installation;
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    QVERIFY(installation.boxes.empty());
    QCOMPARE(window.windowTitle(), QString("柯瓦网站服务器 V0.4.6"));
    QCOMPARE(LabelText(&window, "软件标题标签"), QString("柯瓦网站服务器 V0.4.6"));
    QCOMPARE(LabelText(&window, "透明标签21"), QString("当前版本：Kovra/0.4.6"));
    QCOMPARE(LabelText(&window, "标签2"), QString("Kovra Web Server"));
    QCOMPARE(LabelText(&window, "标签3"), QString("找不到服务"));
    const QString dashes(29, '-');
    // The service log holds two dashed lines of 29 characters, each followed by a blank line, and
    // then the not-registered line.
    QCOMPARE(Control<QPlainTextEdit>(&window, "编辑框1")->toPlainText(),
             dashes + "\n\n" + dashes + "\n\nKovra 服务未注册");
    QVERIFY(Enabled(&window, "安装"));
    // With no service registered only install and refresh are enabled; start, stop, uninstall and
    // the graphic button are not.
    for (const char* button : {"启动", "停止", "卸载", "图形按钮1"}) QVERIFY2(!Enabled(&window, button), button);
    QVERIFY(Enabled(&window, "刷新"));
    QVERIFY(!FileMenuItem(window, "启动服务(&S)...")->isEnabled());
    QVERIFY(!FileMenuItem(window, "停止服务(&T)...")->isEnabled());
    QVERIFY(LabelText(&window, "状态条1.part1").startsWith("总内存: "));
    QCOMPARE(installation.context.startup_settings.connections, 120);
    QCOMPARE(installation.context.startup_settings.max_connections, 30000);
    QVERIFY(window.isVisible());
    QVERIFY(Control<QWidget>(&window, "标签4")->isVisible());
    QVERIFY(window.Tray()->IsShown());
    QVERIFY(!window.Tray()->IsRunningIcon());
    QCOMPARE(window.Tray()->Tip(), std::string("柯瓦网站服务器\r\n实例名称：Kovra"));
    // Uses the application's focus widget when there is one, else the window's, since the window
    // may not be active during the test.
    QCOMPARE(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : window.focusWidget()->objectName(),
             QString("关闭"));

    // Pressing "刷新状态" shows the state's line again; a tick on an unchanged state adds nothing.
    Control<QPushButton>(&window, "刷新")->click();
    window.Service()->RefreshServiceStatus();  // what a tick of 时钟1 runs
    // Two copies: the start-up line and the one the refresh button added; the tick on the
    // unchanged state adds none.
    QCOMPARE(Control<QPlainTextEdit>(&window, "编辑框1")->toPlainText().count("Kovra 服务未注册"), 2);
  }

  void RefusedRightsGiveLimitedMode() {
    qputenv("KOVRA_MANAGER_ELEVATION", "refused");
    TestInstallation installation;
    MainWindow window(installation.context);
    // While the box is up, the timers' ticks would have shown the service's state.
    SetMessageBoxHandler([&](const MessageBoxCall& call) {
      installation.boxes.push_back(call);
      QTest::qWait(1200);
      return IDOK;
    });
    QVERIFY(window.InitMainWindow());
    QCOMPARE(installation.boxes.size(), size_t(1));
    QCOMPARE(installation.boxes[0].title, QString("柯瓦网站服务器 - Error"));
    QCOMPARE(installation.boxes[0].style, unsigned(MB_ICONERROR));
    QVERIFY(installation.boxes[0].text.startsWith("用户账户控制权限申请失败"));
    // The first state refresh ran after limited mode began and left it alone.
    QCOMPARE(LabelText(&window, "标签3"), QString("没有权限"));
    QCOMPARE(LabelText(&window, "状态条1.part0"), QString("没有权限"));
    QVERIFY(!Control<QPlainTextEdit>(&window, "编辑框1")->toPlainText().contains("Kovra 服务"));
    QVERIFY(installation.context.IsLimitedMode());
    // In limited mode all five service buttons and the start and stop items are disabled, but
    // restart/reload stays enabled.
    for (const char* button : {"刷新", "启动", "停止", "安装", "卸载"}) QVERIFY2(!Enabled(&window, button), button);
    QVERIFY(!FileMenuItem(window, "启动服务(&S)...")->isEnabled());
    QVERIFY(!FileMenuItem(window, "停止服务(&T)...")->isEnabled());
    QVERIFY(FileMenuItem(window, "重启/重载服务(&R)...")->isEnabled());
    // Both state timers are stopped and their interval is set to 0.
    for (const char* name : {"时钟1", "时钟2"}) {
      QVERIFY2(!Control<QTimer>(&window, name)->isActive(), name);
      QCOMPARE(Control<QTimer>(&window, name)->interval(), 0);
    }
    // A saved change only warns; no wait window opens.
    installation.context.RestartServiceAfterChange();
    QCOMPARE(installation.boxes.size(), size_t(2));
    QCOMPARE(installation.boxes[1].title, QString("权限警告"));
    QVERIFY(!window.findChild<QWidget*>("KOVRA_GUI_WNDWAIT"));
    QCOMPARE(LabelText(&window, "标签3"), QString("没有权限"));
  }

  // The asker stands in for pkexec: its exit status says how the request ended.
  void AskingForRightsShowsNothingUntilSettled_data() {
    QTest::addColumn<QByteArray>("asker");
    QTest::addColumn<bool>("stays");
    QTest::newRow("refused") << QByteArray("sleep 0.5; exit 126") << true;
    QTest::newRow("authentication failed") << QByteArray("sleep 0.5; exit 127") << true;
    QTest::newRow("no asker") << QByteArray() << true;
    QTest::newRow("the elevated copy ran and ended") << QByteArray("sleep 0.5; exit 0") << false;
  }
  void AskingForRightsShowsNothingUntilSettled() {
    QFETCH(QByteArray, asker);
    QFETCH(bool, stays);
    TestInstallation installation;
    if (!asker.isEmpty()) {
      installation.Write("asker", "#!/bin/sh\n" + asker + "\n");
      // Owner read and execute only, enough for the script to run.
      QFile(installation.Path("asker")).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    }
    // "ask:" followed by the asker's path selects asking for rights through that program.
    qputenv("KOVRA_MANAGER_ELEVATION", "ask:" + installation.Path("asker").toUtf8());
    MainWindow window(installation.context);
    bool shown_while_asking = true;
    QString state_while_asking = "<not probed>";
    // Fires at 200 ms, while the asker still sleeps its 0.5 s, to record whether the window is
    // shown and what the state label says.
    QTimer::singleShot(200, &window, [&] {
      shown_while_asking = window.isVisible();
      state_while_asking = LabelText(&window, "标签3");
    });
    QCOMPARE(window.InitMainWindow(), stays);
    // The probe is only checked when an asker runs, since that is what keeps InitMainWindow busy
    // past 200 ms.
    if (!asker.isEmpty()) {
      QVERIFY(!shown_while_asking);
      QCOMPARE(state_while_asking, QString());
    }
    QCOMPARE(window.isVisible(), stays);
    QCOMPARE(installation.boxes.size(), size_t(stays ? 1 : 0));
    if (stays) {
      QVERIFY(installation.boxes[0].text.startsWith("用户账户控制权限申请失败"));
      QCOMPARE(LabelText(&window, "标签3"), QString("没有权限"));
    }
  }

  // The box points to the log page only when the server's line reached error.log; a server that
  // could not write it (no rights to its folder) has its own words shown in the box.
  void AFailedRegistrationIsReportedWithItsExitCode() {
    TestInstallation installation;
    // The script prints its line to stdout and appends it to error.log only when a "logs" entry
    // exists in the program folder, then exits with 19.
    installation.Write("Kovra", QString("#!/bin/sh\n"
                                        "line='[ Core ] Unable to install service. Permission denied'\n"
                                        "printf '%s\\r\\n' \"$line\"\n"
                                        "[ -e '%1/logs' ] && printf '2026-12-15 13:00:00 - - %s\\r\\n\\r\\n' \"$line\" >> '%1/error.log'\n"
                                        "exit 19\n")
                                    .arg(installation.context.program_folder)
                                    .toUtf8());
    QFile(installation.Path("Kovra")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    Control<QPushButton>(&window, "安装")->click();
    QCOMPARE(installation.boxes.size(), size_t(1));
    QCOMPARE(installation.boxes[0].style, unsigned(MB_ICONERROR));
    // With nothing written to error.log, the box quotes the line the program printed.
    QCOMPARE(installation.boxes[0].text,
             QString("服务安装失败。\r\n退出代码 10003\r\n[ Core ] Unable to install service. Permission denied"));
    // After the failure the state label still reads installing and 时钟1 keeps running.
    QCOMPARE(LabelText(&window, "标签3"), QString("正在安装..."));
    QVERIFY(Control<QTimer>(&window, "时钟1")->isActive());

    // Creating "logs" lets the script reach error.log, so the next box points to the log page
    // instead of quoting the line.
    installation.Write("logs", "");
    Control<QPushButton>(&window, "安装")->click();
    QCOMPARE(installation.boxes.size(), size_t(2));
    QCOMPARE(installation.boxes[1].text, QString("服务安装失败。\r\n退出代码 10003，详见“日志”页"));
  }

  // The action's line stands as it is; the reason follows on a line of its own, in Chinese.
  void AFailedStartLogsItsReasonOnALineOfItsOwn() {
    TestInstallation installation;
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    auto* log = Control<QPlainTextEdit>(&window, "编辑框1");
    const QString before = log->toPlainText();
    kovra::platform::IgnoreFailure(window.Service()->StartServiceFromGui());  // what "启动" runs; nothing is installed
    QVERIFY(log->toPlainText().startsWith(before));
    // Only the new text is split, dropping empty lines: the action's line, the failure line, and
    // the reason on a line of its own.
    QCOMPARE(log->toPlainText().mid(before.size()).split('\n', Qt::SkipEmptyParts),
             QStringList({"正在启动服务...", "服务启动失败！", "原因：服务未注册"}));
    QCOMPARE(LabelText(&window, "标签3"), QString("启动失败..."));
  }

  void AMissingConfigurationEndsWithTheFatalBox() {
    TestInstallation installation("");
    MainWindow window(installation.context);
    QVERIFY(!window.InitMainWindow());
    QCOMPARE(installation.boxes.size(), size_t(1));
    // The title ends in "OS Error : " and the text is the platform's message for ENOENT.
    QCOMPARE(installation.boxes[0].title, QString("柯瓦网站服务器 - OS Error : "));
    QCOMPARE(installation.boxes[0].text, QString::fromStdString(kovra::platform::OsErrorText(ENOENT)));
  }

  void ScalesByTheDpiFactor_data() {
    QTest::addColumn<double>("factor");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("start");
    // Page coordinates count from the tab control's corner; a page's (0, 0) is the point 1, 24 of it.
    QTest::newRow("96 dpi") << 1.0 << QSize(475, 372) << QRect(364 - 1, 63 - 24, 88, 26);
    QTest::newRow("144 dpi") << 1.5 << QSize(712, 558) << QRect(546 - 1, 94 - 36, 132, 39);
  }
  void ScalesByTheDpiFactor() {
    QFETCH(double, factor);
    QFETCH(QSize, size);
    QFETCH(QRect, start);
    TestInstallation installation;
    installation.context.dpi_factor = factor;
    MainWindow window(installation.context);
    QCOMPARE(window.size(), size);
    QCOMPARE(Control<QWidget>(&window, "启动")->geometry(), start);
    // The graphic button's 64×64 is scaled with the same Scaled() helper as the layout.
    QCOMPARE(Control<QWidget>(&window, "图形按钮1")->size(), QSize(Scaled(64, factor), Scaled(64, factor)));
  }

  void TimersRunAtTheirIntervalsAndZeroMeansStopped() {
    TestInstallation installation;
    MainWindow window(installation.context);
    // An interval of 0 means the timer is inactive; the interval is only compared for active
    // timers.
    const std::pair<const char*, int> timers[] = {{"时钟1", 1000}, {"时钟2", 1000}, {"时钟3", 1000}, {"时钟4", 0},
                                                  {"时钟5", 30000}, {"时钟6", 0},    {"时钟7", 1000}, {"时钟8", 1000}};
    for (const auto& [name, interval] : timers) {
      auto* timer = Control<QTimer>(&window, name);
      QCOMPARE(timer->isActive(), interval != 0);
      if (interval != 0) QCOMPARE(timer->interval(), interval);
    }
  }

  void CloseAndMinimiseOnlyHideAndExitEnds() {
    TestInstallation installation;
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    // close() returns false because the close is refused; the window only hides and the tray icon
    // stays.
    QVERIFY(!window.close());
    QVERIFY(!window.isVisible());
    QVERIFY(!window.HasEnded());
    QVERIFY(window.Tray()->IsShown());
    window.ShowMainWindow();
    QVERIFY(window.isVisible());
    window.setWindowState(Qt::WindowMinimized);
    // Minimising hides the window after the state change is handled, so the check is polled.
    QTRY_VERIFY(!window.isVisible());
    window.ShowMainWindow();
    QVERIFY(window.isVisible());

    // The exit item ends the window, removes the tray icon and stops timers 1 to 6.
    FileMenuItem(window, "退出(&Q)...")->trigger();
    QVERIFY(window.HasEnded());
    QVERIFY(!window.Tray()->IsShown());
    for (const char* name : {"时钟1", "时钟2", "时钟3", "时钟4", "时钟5", "时钟6"}) {
      QVERIFY2(!Control<QTimer>(&window, name)->isActive(), name);
    }
  }

  void LinksAndDefaultButtons() {
    TestInstallation installation;
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    auto* link = Control<LinkLabel>(&window, "透明标签10");
    QSignalSpy clicks(link, &LinkLabel::clicked);
    QTest::mousePress(link, Qt::LeftButton);
    QCOMPARE(link->TextColour(), kLinkPressedColour);
    // The release is over the tab control: the link's colour comes back and it does not run.
    auto* tabs = Control<QWidget>(&window, "选择夹1");
    // The release point is mapped from the tab control into the link's coordinates, so it lies
    // outside the link.
    QTest::mouseRelease(link, Qt::LeftButton, {}, link->mapFromGlobal(tabs->mapToGlobal(QPoint(100, 100))));
    QCOMPARE(link->TextColour(), QColor(0, 0, 255));
    QCOMPARE(clicks.count(), 0);

    auto* refresh = Control<QPushButton>(&window, "刷新");
    auto* hide = Control<QPushButton>(&window, "关闭");
    // A focus-in sent straight to a push button makes it the default button and takes that role
    // from the other one.
    QFocusEvent focus_in(QEvent::FocusIn);
    QApplication::sendEvent(hide, &focus_in);
    QVERIFY(hide->isDefault());
    QApplication::sendEvent(refresh, &focus_in);
    QVERIFY(refresh->isDefault());
    QVERIFY(!hide->isDefault());
  }

  void StatusTextsFollowTheMemoryAndTheState() {
    // The process id in the name keeps concurrent test runs from sharing one memory object.
    const QByteArray memory = "/kovra-manager-ui-test-" + QByteArray::number(getpid());
    qputenv("KOVRA_STATUS_MEMORY_NAME", memory);
    // The worker's side: the memory with its figures, and the writer's lock held while it lives.
    const int worker = shm_open(memory.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    QVERIFY(worker >= 0);
    struct flock writer_lock {};
    writer_lock.l_type = F_WRLCK;
    writer_lock.l_whence = SEEK_SET;
    QCOMPARE(fcntl(worker, F_OFD_SETLK, &writer_lock), 0);
    QCOMPARE(ftruncate(worker, 64), 0);
    const char snapshot[] = "3|1024|0|2048|0";
    // The snapshot is written with its terminating NUL into the 64-byte object; the expected label
    // below shows how its figures appear.
    QCOMPARE(pwrite(worker, snapshot, sizeof snapshot, 0), ssize_t(sizeof snapshot));

    TestInstallation installation;
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    StatusBarTexts* texts = window.StatusTexts();
    const QString zeros("上行:  0B/s , 下行:  0B/s  总计:  0B / 0B");
    texts->ReadStatusSharedMemory();
    texts->ShowTrafficText();
    QCOMPARE(LabelText(&window, "标签4"), QString("上行:  2KB/s , 下行:  0B/s  总计:  1KB / 0B"));
    // Closing the descriptor releases the lock, so the figures still in memory are no longer shown
    // and the label falls back to zeros.
    close(worker);  // the worker ends; its memory and figures stay behind
    texts->ReadStatusSharedMemory();
    texts->ShowTrafficText();
    QCOMPARE(LabelText(&window, "标签4"), zeros);
    // After unlinking the memory is gone; the texts still read as zeros.
    shm_unlink(memory.constData());
    texts->ReadStatusSharedMemory();
    texts->ShowTrafficText();
    QCOMPARE(LabelText(&window, "标签4"), zeros);
    // Removed so later tests look for the default memory name.
    qunsetenv("KOVRA_STATUS_MEMORY_NAME");

    // While the label reads running, part 0 keeps the uptime and counts on; else it follows the label.
    auto* part0 = Control<QLabel>(&window, "状态条1.part0");
    window.Service()->SetStateText(kStateRunning);
    // While the state label reads running, mirroring first copies that word into part 0.
    texts->MirrorServiceStateText();
    QCOMPARE(part0->text(), QString("正在运行"));
    // The first uptime update already counts one second.
    texts->UpdateUptimeText();
    QCOMPARE(part0->text(), QString("已运行: 0天00时00分01秒"));
    // Mirroring no longer overwrites part 0 once it shows the uptime.
    texts->MirrorServiceStateText();
    QCOMPARE(part0->text(), QString("已运行: 0天00时00分01秒"));
    // With no worker known, the process text shows <0> with zero connections and zero memory.
    QCOMPARE(texts->GetProcessStatusText(), QString("工作进程: <0>  连接数: 0  内存: 0 bytes"));
    window.Service()->SetStateText(kStateStopped);
    texts->UpdateUptimeText();
    // After the state changes to stopped, mirroring copies the label's text into part 0 again.
    texts->MirrorServiceStateText();
    QCOMPARE(part0->text(), QString("已经停止"));
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
