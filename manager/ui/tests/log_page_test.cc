// The log page: error.log shown as rows, the worker's process id, the uptime, reloads and clearing.
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <ctime>

#include "manager/ui/main_window.h"
#include "manager/ui/tests/temporary_installation.h"
#include "manager/ui/window_builder.h"

using namespace kovra::manager;
using kovra::manager::testing::TemporaryInstallation;

namespace {
// Index of the log page among the main window's pages, used with Page() and the tab control.
constexpr int kLogPage = 6;

QTreeWidget* LogList(MainWindow& window) { return Control<QTreeWidget>(&window, "日志列表框"); }

// Builds a local-time stamp in the log's "%Y-%m-%d %H:%M:%S" form for a moment that many seconds
// ago, so a start line can be placed a known interval back.
QByteArray StampAgo(int seconds) {
  const std::time_t then = std::time(nullptr) - seconds;
  std::tm local{};
  localtime_r(&then, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

// Five lines, one of them blank; the byte \xFF is not valid UTF-8; the last Core line carries PID
// 4712 after the first one's 4711.
const QByteArray kLog =
    "2017-05-30 08:55:40 - - [ Core ] Initializing worker process... PID: 4711\r\n"
    "2017-05-30 08:55:44 - - [Worker] Loading Virtual Hosts...\r\n"
    "\r\n"
    "2017-05-30 08:55:45 - - [Plugin] child PID: 99 \xFF\r\n"
    "2017-05-30 08:55:46 - - [ Core ] Worker crashed(0x89). Restarting worker process... PID: 4712\r\n";
}  // namespace

class LogPageTest : public QObject {
  Q_OBJECT
 private slots:
  void ShowsTheRowsAndTheWorkerPid() {
    TemporaryInstallation installation;
    installation.WriteFile("error.log", kLog);
    MainWindow window(installation.context);
    window.Page(kLogPage)->Fill();
    QTreeWidget* list = LogList(window);
    // The blank line makes no row, so five lines give four.
    QCOMPARE(list->topLevelItemCount(), 4);
    QTreeWidgetItem* loading = list->topLevelItem(1);
    // The time column drops the year, so "2017-05-30 08:55:44" shows as "05-30 08:55:44".
    QCOMPARE(loading->text(0), QString("05-30 08:55:44"));
    QCOMPARE(loading->text(1), QString("工作进程"));
    QCOMPARE(loading->text(2), QString("正在加载虚拟主机..."));
    // The invalid byte is shown as U+FFFD instead of dropping the line.
    QCOMPARE(list->topLevelItem(2)->text(2), QString("child PID: 99 \uFFFD"));
    QTreeWidgetItem* crashed = list->topLevelItem(3);
    QCOMPARE(crashed->text(2), QString("Worker崩溃(0x89).正在重新启动工作进程... PID: 4712"));
    // The crash line gets a different icon, while the Core line in row 0 and the Worker line in
    // row 1 share one.
    QVERIFY(crashed->icon(0).cacheKey() != loading->icon(0).cacheKey());
    QCOMPARE(list->topLevelItem(0)->icon(0).cacheKey(), loading->icon(0).cacheKey());
    // The process id comes from the last Core line that names one: 4712, not the earlier 4711.
    QCOMPARE(installation.context.worker_pid.load(), 4712);  // not the plug-in's 99
    QVERIFY(!Control<QTimer>(&window, "时钟6")->isActive());   // the service is not running

    // An empty file empties the list and leaves the process id as it was.
    installation.WriteFile("error.log", "");
    // The synchronous reload, so the checks below need no waiting.
    installation.context.ReloadErrorLogNow();
    QCOMPARE(list->topLevelItemCount(), 0);
    QCOMPARE(installation.context.worker_pid.load(), 4712);
  }

  void WhileRunningShowsTheUptimeAndStartsItsTimer() {
    TemporaryInstallation installation;
    installation.context.service_state = "正在运行";
    // 3725 seconds is 1 h 2 min 5 s; the later "Loading Handlers" line, 5 seconds back, does not
    // move the start.
    installation.WriteFile("error.log", StampAgo(3725) + " - - [Worker] Initialization Sequence Completed.\r\n" +
                                            StampAgo(5) + " - - [Worker] Loading Handlers\r\n");
    MainWindow window(installation.context);
    window.Page(kLogPage)->Fill();
    const QString uptime = Control<QLabel>(&window, "状态条1.part0")->text();
    // Taken a moment after the stamp: 1 h 2 min 5 s, or a second or two more.
    QVERIFY2(uptime.startsWith("已运行: 0天01时02分0"), qPrintable(uptime));
    QVERIFY(Control<QTimer>(&window, "时钟6")->isActive());

    // Once the state is no longer running, a reload stops the uptime timer.
    installation.context.service_state = "已停止";
    installation.context.ReloadErrorLogNow();
    QVERIFY(!Control<QTimer>(&window, "时钟6")->isActive());
  }

  // The line of a start that failed is longer than its column: it wraps within its row and its
  // tooltip holds it whole. A line the view does not know stands as the server wrote it.
  void LongAndUnknownLinesAreShownWhole() {
    const QString port_line =
        "错误(10007) - 无法启动服务器 #1 : Address already in use (127.0.0.1:8080 for HTTP, asked for by MyWeb.ini)";
    const QString unknown_line =
        "MaxConn 30000 needs 60016 file descriptors, but their hard limit is 4096: about 4744 connections per server "
        "can be served.";
    TemporaryInstallation installation;
    installation.WriteFile("error.log", "2017-05-30 08:55:44 - - [Worker] Loading Server...\r\n"
                                        "2017-05-30 08:55:45 - - [Worker] Error(10007) - Unable to start server #1 : "
                                        "Address already in use (127.0.0.1:8080 for HTTP, asked for by MyWeb.ini)\r\n"
                                        "2017-05-30 08:55:46 - - [Worker] " + unknown_line.toUtf8() + "\r\n");
    MainWindow window(installation.context);
    window.Page(kLogPage)->Fill();
    window.show();
    QTreeWidget* list = LogList(window);
    QCOMPARE(list->topLevelItemCount(), 3);
    QTreeWidgetItem* port = list->topLevelItem(1);
    QCOMPARE(port->text(2), port_line);
    QCOMPARE(list->topLevelItem(2)->text(2), unknown_line);
    // Each of the three columns has its own HTML tooltip; converting it to plain text must give
    // the whole line.
    for (int column = 0; column < 3; ++column) {
      QTextDocument tip;
      tip.setHtml(port->toolTip(column));
      QCOMPARE(tip.toPlainText(), port_line);
    }
    // Showing the log tab lets the list lay out its rows, so the wrapped row's height can be
    // measured.
    window.findChild<QTabWidget*>()->setCurrentIndex(kLogPage);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // At least twice row 0's height means the long line wrapped within its row.
    QVERIFY(list->visualItemRect(port).height() >= 2 * list->visualItemRect(list->topLevelItem(0)).height());
  }

  void ReloadsOffTheWindowThreadAndClears() {
    TemporaryInstallation installation;
    installation.WriteFile("error.log", kLog);
    MainWindow window(installation.context);
    window.Page(kLogPage)->Fill();
    QTreeWidget* list = LogList(window);
    QCOMPARE(list->topLevelItemCount(), 4);

    const QByteArray longer = kLog + "2017-05-30 08:55:47 - - [Worker] Loading Plugins...\r\n";
    installation.WriteFile("error.log", longer);
    // The asynchronous reload updates the list later, so the count is polled with QTRY_COMPARE.
    installation.context.ReloadErrorLogAsync();
    QTRY_COMPARE(list->topLevelItemCount(), 5);
    QCOMPARE(list->topLevelItem(4)->text(2), QString("正在加载插件..."));

    QMenu* menu = window.Menu("日志列表");
    // With IDNO the file keeps its longer content; the box that asked is checked for its title and
    // its yes/no warning style.
    installation.answer = IDNO;
    menu->findChild<QAction*>("清空日志...(&C)")->trigger();
    QCOMPARE(installation.ReadFile("error.log"), longer);
    QCOMPARE(installation.boxes.last().title, QString("日志管理"));
    QCOMPARE(installation.boxes.last().style, unsigned(MB_YESNO | MB_ICONWARNING));

    installation.answer = IDYES;
    menu->findChild<QAction*>("清空日志...(&C)")->trigger();
    // Clearing empties error.log without deleting it, and the list empties with it.
    QVERIFY(QFile::exists(installation.Path("error.log")));
    QCOMPARE(installation.ReadFile("error.log").size(), 0);
    QCOMPARE(list->topLevelItemCount(), 0);
  }
};

QTEST_MAIN(LogPageTest)
#include "log_page_test.moc"
