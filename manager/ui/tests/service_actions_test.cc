// Service actions against a slow service under the local service back end: while an action is under
// way the state timer and the refresh button leave the display alone, and the action log gets one
// line for each change of state.
//
// The service is this test program itself, started as "<program> /service": it takes a few of the
// state timer's ticks before it takes over (the state reads stopped meanwhile), then runs until it
// is told to stop.
#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "manager/core/service_control.h"
#include "manager/ui/service_page.h"
#include "manager/ui/tray_icon.h"
#include "manager/ui/window_builder.h"
#include "manager_test_support.h"
#include "platform/service_manager.h"

using namespace kovra::manager;
namespace platform = kovra::platform;

namespace {

constexpr char kService[] = "Kovra";
constexpr auto kTakeOverDelay = std::chrono::milliseconds(2500);

platform::ServiceStatusHandle g_service_handle = nullptr;

void ReportState(platform::ServiceState state) {
  platform::ServiceStatus status;
  status.current_state = state;
  // A report that is lost shows in the window under test as a state that never comes.
  platform::IgnoreFailure(platform::SetServiceStatus(g_service_handle, status));
}

void OnServiceControl(uint32_t control) {
  const bool stop = control == platform::kServiceControlStop || control == platform::kServiceControlShutdown;
  ReportState(stop ? platform::ServiceState::kStopped : platform::ServiceState::kRunning);
}

int RunSlowService() {
  unsetenv("NOTIFY_SOCKET");
  std::this_thread::sleep_for(kTakeOverDelay);
  const platform::Status ran = platform::RunServiceControlDispatcher(kService, [] {
    g_service_handle = platform::RegisterServiceControlHandler(kService, OnServiceControl).value();
    ReportState(platform::ServiceState::kRunning);
  });
  return ran.ok() ? 0 : 1;
}

QString StateText(QWidget* window) { return Control<QLabel>(window, "标签3")->text(); }
QString ActionLog(QWidget* window) { return Control<QPlainTextEdit>(window, "编辑框1")->toPlainText(); }

// The lines the action log gained since it read before.
QStringList NewLogLines(QWidget* window, const QString& before) {
  const QString log = ActionLog(window);
  if (!log.startsWith(before)) return {"<log rewritten>"};
  return log.mid(before.size()).split('\n', Qt::SkipEmptyParts);
}

// While it lives: every 300 ms (more often than the state timer) the refresh button is pressed and
// the state label's text is noted.
class BusyProbe {
 public:
  explicit BusyProbe(QWidget* window) {
    QObject::connect(&timer_, &QTimer::timeout, [this, window] {
      Control<QAbstractButton>(window, "刷新")->click();
      seen.insert(StateText(window));
    });
    timer_.start(300);
  }
  QSet<QString> seen;

 private:
  QTimer timer_;
};

}  // namespace

class ServiceActionsTest : public QObject {
  Q_OBJECT

 private slots:
  void TicksDuringAnActionChangeNothing() {
    qputenv("KOVRA_MANAGER_ELEVATION", "elevated");
    TestInstallation installation;
    const std::string folder = installation.context.program_folder.toStdString();
    const platform::ServiceRecord record{kService, "Kovra", "slow test service",
                                         QCoreApplication::applicationFilePath().toStdString(), folder};
    QVERIFY(platform::OpenLocalServiceManager(folder + "/state")->Install(record).ok());
    struct StopService {
      std::string folder;
      ~StopService() { kovra::platform::IgnoreFailure(ServiceControl(folder).Stop(std::chrono::seconds(10))); }
    } stop_service{folder};

    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    QCOMPARE(StateText(&window), QString(kStateStopped));

    QString before = ActionLog(&window);
    {
      BusyProbe probe(&window);
      Control<QAbstractButton>(&window, "启动")->click();  // returns when the start has ended
      QCOMPARE(probe.seen, QSet<QString>{"正在启动..."});
    }
    QStringList lines = NewLogLines(&window, before);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QString("正在启动服务..."));
    QVERIFY2(lines[1].startsWith("Kovra 正在运行"), qPrintable(lines[1]));
    QCOMPARE(StateText(&window), QString(kStateRunning));
    // The ticks that follow find the state unchanged and add nothing.
    before = ActionLog(&window);
    QTest::qWait(1200);
    QCOMPARE(ActionLog(&window), before);
    QVERIFY(Control<QWidget>(&window, "停止")->isEnabled());
    QVERIFY(!Control<QWidget>(&window, "启动")->isEnabled());
    // The page's signals reach the window: its file menu and tray follow the running service.
    QMenu* file_menu = window.Menu("文件(&F)");
    QVERIFY(!Control<QAction>(file_menu, "启动服务(&S)...")->isEnabled());
    QVERIFY(Control<QAction>(file_menu, "停止服务(&T)...")->isEnabled());
    QVERIFY(window.Tray()->IsRunningIcon());

    {
      BusyProbe probe(&window);
      installation.context.RestartServiceAfterChange();
      QVERIFY2(!probe.seen.contains("正在刷新..."), qPrintable(QStringList(probe.seen.values()).join(",")));
    }
    QVERIFY(installation.boxes.empty());
    lines = NewLogLines(&window, before);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.mid(0, 3), QStringList({"正在停止服务...", "Kovra 服务已停止", "正在启动服务..."}));
    QVERIFY2(lines[3].startsWith("Kovra 正在运行"), qPrintable(lines[3]));
    QCOMPARE(StateText(&window), QString(kStateRunning));
    // The stop held the state timer; the window started it again after the stop.
    QVERIFY(Control<QTimer>(&window, "时钟1")->isActive());
  }
};

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "/service") == 0) return RunSlowService();
  QApplication app(argc, argv);
  ServiceActionsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "service_actions_test.moc"
