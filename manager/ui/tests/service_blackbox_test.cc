// The program drives a real Kovra service under the local service back end: register, start, the
// running state and traffic figures after requests, stop, remove; a start that fails on a taken port.
#include <QAbstractButton>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

#include "manager/core/service_control.h"
#include "manager/core/traffic_texts.h"
#include "manager/ui/service_page.h"
#include "manager/ui/tray_icon.h"
#include "manager/ui/window_builder.h"
#include "manager_test_support.h"

using namespace kovra::manager;

namespace {

constexpr int kServiceWaitMs = 30000;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One GET over a fresh connection; true when a status line came back.
bool Get(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request, sizeof request - 1) == ssize_t(sizeof request - 1)) {
      char buffer[4096];
      QByteArray answer;
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
      answered = answer.startsWith("HTTP/1.1 200");
    }
  }
  close(fd);
  return answered;
}

void CopyTree(const QString& from, const QString& to) {
  QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString source = it.next();
    const QString target = to + source.mid(from.size());
    if (it.fileInfo().isDir()) {
      QDir().mkpath(target);
    } else if (it.fileName() != "error.log") {
      QFile::copy(source, target);
    }
  }
}

QString Text(QWidget* window, const char* name) { return Control<QLabel>(window, name)->text(); }
QString ActionLog(QWidget* window) { return Control<QPlainTextEdit>(window, "编辑框1")->toPlainText(); }

QStringList BoxTexts(const TestInstallation& installation) {
  QStringList texts;
  for (const MessageBoxCall& call : installation.boxes) texts << call.text;
  return texts;
}

// One static site on port, the site of InstallBuild.
void WriteSite(TestInstallation& installation, int port) {
  installation.Write("Hosts/MyWeb.ini", QString("[VirtualHost]\r\nhost=127.0.0.1\r\nport=%1\r\ndoc_root=%2\r\n"
                                                "default_pages=index.html\r\nrun_level=static\r\nuse_ssl=0\r\n")
                                            .arg(port)
                                            .arg(installation.Path("WebRoot"))
                                            .toUtf8());
}

// The build's installation copied into installation, with one static site on port.
void InstallBuild(TestInstallation& installation, int port) {
  const QString dist = qEnvironmentVariable("KOVRA_DIST_DIR");
  QVERIFY2(QFile::exists(dist + "/Kovra"), "KOVRA_DIST_DIR names no installation");
  qputenv("KOVRA_MANAGER_ELEVATION", "elevated");
  qunsetenv("NOTIFY_SOCKET");
  CopyTree(dist, installation.context.program_folder);
  WriteSite(installation, port);
  installation.Write("Config/Kovra.ini", "[Settings]\r\nMaxConn=1000\r\nLimitBodySize=8192\r\nWriteAccessLog=True\r\n"
                                         "EnableGZIP=True\r\nServerAdmin=webmaster\r\nDirectoryListing=True\r\n"
                                         "LoadedPlugins=Kovra_Status.so\r\n[Handler]\r\nreg_ext=\r\n");
}

// Holds port on every address while it lives, as another program would.
class TakenPort {
 public:
  explicit TakenPort(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    held_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0;
  }
  ~TakenPort() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// Whatever happens in a test, no service of its installation outlives it.
struct StopServiceAtEnd {
  std::string folder;
  ~StopServiceAtEnd() { kovra::platform::IgnoreFailure(ServiceControl(folder).Stop(std::chrono::seconds(10))); }
};

}  // namespace

class ServiceBlackBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void StartServeStopFromTheProgram() {
    const QByteArray memory = "/kovra-manager-blackbox-" + QByteArray::number(getpid());
    qputenv("KOVRA_STATUS_MEMORY_NAME", memory);
    TestInstallation installation;
    const int port = FreePort();
    InstallBuild(installation, port);
    if (QTest::currentTestFailed()) return;
    const StopServiceAtEnd stop_service{installation.context.program_folder.toStdString()};

    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    QCOMPARE(Text(&window, "标签3"), QString(kStateNotInstalled));

    Control<QAbstractButton>(&window, "安装")->click();
    QCOMPARE(installation.boxes.size(), size_t(1));
    QCOMPARE(installation.boxes[0].text, QString("服务安装指令已经成功发送。"));
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签3"), QString(kStateStopped), kServiceWaitMs);
    QVERIFY(Control<QWidget>(&window, "启动")->isEnabled());

    Control<QAbstractButton>(&window, "启动")->click();
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签3"), QString(kStateRunning), kServiceWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(Control<QWidget>(&window, "停止")->isEnabled(), kServiceWaitMs);  // the next tick
    QVERIFY(!Control<QWidget>(&window, "启动")->isEnabled());
    QVERIFY(Control<QWidget>(&window, "图形按钮1")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(Get(port), kServiceWaitMs);
    for (int i = 0; i < 5; ++i) QVERIFY(Get(port));
    QTRY_VERIFY_WITH_TIMEOUT(!Text(&window, "标签4").contains("总计:  0B /"), kServiceWaitMs);
    QVERIFY(Text(&window, "标签4").startsWith("上行:  "));
    QTRY_VERIFY_WITH_TIMEOUT(window.Tray()->IsRunningIcon(), kServiceWaitMs);
    QVERIFY(QString::fromStdString(window.Tray()->Tip()).startsWith("柯瓦网站服务器\r\n上行: "));
    QTRY_VERIFY_WITH_TIMEOUT(Text(&window, "状态条1.part0").contains("运行"), kServiceWaitMs);

    // A saved change restarts the service behind the wait window, without a warning.
    const size_t boxes_before_restart = installation.boxes.size();
    installation.context.RestartServiceAfterChange();
    QCOMPARE(installation.boxes.size(), boxes_before_restart);
    QCOMPARE(Text(&window, "标签3"), QString(kStateRunning));
    QTRY_VERIFY(!window.findChild<QWidget*>("KOVRA_GUI_WNDWAIT"));
    QVERIFY(Control<QPlainTextEdit>(&window, "编辑框1")->toPlainText().contains("Kovra 服务已停止"));
    QTRY_VERIFY_WITH_TIMEOUT(Get(port), kServiceWaitMs);
    // The new worker has published figures, so they are in its memory when it ends.
    QTRY_VERIFY_WITH_TIMEOUT(!ReadStatusSnapshotText(memory.toStdString()).value_or("").empty(), kServiceWaitMs);

    QTRY_VERIFY_WITH_TIMEOUT(Control<QWidget>(&window, "停止")->isEnabled(), kServiceWaitMs);
    Control<QAbstractButton>(&window, "停止")->click();
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签3"), QString(kStateStopped), kServiceWaitMs);
    QVERIFY(!Get(port));
    // The ended worker's memory outlives it, but its figures do not.
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签4"), QString("上行:  0B/s , 下行:  0B/s  总计:  0B / 0B"),
                              kServiceWaitMs);
    QVERIFY(!ActionLog(&window).contains("失败"));

    Control<QAbstractButton>(&window, "卸载")->click();
    QCOMPARE(installation.boxes.back().text, QString("服务卸载指令已经成功发送。"));
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签3"), QString(kStateNotInstalled), kServiceWaitMs);
    shm_unlink(memory.constData());
  }

  // A port that another program holds: the start fails within about a second (the worker ends and
  // the service stops at once) and says why. With the port free again, a restart from that stopped
  // state logs no failure of its stop.
  void TakenPortThenRestartFromStopped() {
    TestInstallation installation;
    const int port = FreePort();
    InstallBuild(installation, port);
    if (QTest::currentTestFailed()) return;
    const StopServiceAtEnd stop_service{installation.context.program_folder.toStdString()};
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    Control<QAbstractButton>(&window, "安装")->click();
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签3"), QString(kStateStopped), kServiceWaitMs);

    TakenPort taken(port);
    QVERIFY(taken.held());
    QString before = ActionLog(&window);
    QElapsedTimer clock;
    clock.start();
    Control<QAbstractButton>(&window, "启动")->click();  // returns when the start has ended
    const qint64 told_after_ms = clock.elapsed();
    QCOMPARE(Text(&window, "标签3"), QString("启动失败..."));
    QCOMPARE(ActionLog(&window).mid(before.size()).split('\n', Qt::SkipEmptyParts),
             QStringList({"正在启动服务...", "服务启动失败！",
                          "原因：服务启动后随即停止，退出代码 10007：没有可用的站点，或无法打开站点的端口（例如端口已被占用）"}));
    // About a second under a sanitizer build, against the ten of the start's own bound.
    QVERIFY2(told_after_ms < 4000, qPrintable(QString::number(told_after_ms)));

    taken.Release();
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签3"), QString(kStateStopped), kServiceWaitMs);
    before = ActionLog(&window);
    installation.context.RestartServiceAfterChange();
    QCOMPARE(installation.boxes.size(), size_t(1));  // the install's box only: no warning
    QCOMPARE(Text(&window, "标签3"), QString(kStateRunning));
    const QString restart_lines = ActionLog(&window).mid(before.size());
    QVERIFY2(!restart_lines.contains("失败") && restart_lines.contains("正在停止服务..."), qPrintable(restart_lines));
    QTRY_VERIFY_WITH_TIMEOUT(Get(port), kServiceWaitMs);
  }

  // "应用" tells in one box what came of the restart: while the service is not registered or
  // stopped, that the settings take effect at its next start, and nothing is stopped or started;
  // after a restart that holds, that they took effect; after a start that failed (another program
  // on the site's port), that they were saved and why the service did not start.
  void ApplyingSettingsTellsWhatTheRestartCameTo() {
    TestInstallation installation;
    const int port = FreePort();
    InstallBuild(installation, port);
    if (QTest::currentTestFailed()) return;
    const StopServiceAtEnd stop_service{installation.context.program_folder.toStdString()};
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    // The boxes and the action-log lines of one press of "应用".
    QString lines;
    auto apply = [&] {
      installation.boxes.clear();
      const QString before = ActionLog(&window);
      Control<QAbstractButton>(&window, "应用")->click();
      lines = ActionLog(&window).mid(before.size());
      return BoxTexts(installation);
    };
    const QStringList saved_for_next_start = {"最新设置已保存，将在服务下次启动时生效。"};

    QCOMPARE(apply(), saved_for_next_start);
    QVERIFY2(lines.isEmpty(), qPrintable(lines));
    QCOMPARE(Text(&window, "标签3"), QString(kStateNotInstalled));

    Control<QAbstractButton>(&window, "安装")->click();
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签3"), QString(kStateStopped), kServiceWaitMs);
    QCOMPARE(apply(), saved_for_next_start);
    QVERIFY2(lines.isEmpty(), qPrintable(lines));
    QCOMPARE(Text(&window, "标签3"), QString(kStateStopped));

    Control<QAbstractButton>(&window, "启动")->click();
    QCOMPARE(Text(&window, "标签3"), QString(kStateRunning));
    QCOMPARE(apply(), QStringList({"最新设置已保存生效。"}));
    QCOMPARE(installation.boxes[0].style, unsigned(MB_ICONINFORMATION));
    QVERIFY2(lines.contains("Kovra 服务已停止") && !lines.contains("失败"), qPrintable(lines));
    QCOMPARE(Text(&window, "标签3"), QString(kStateRunning));
    QTRY_VERIFY_WITH_TIMEOUT(Get(port), kServiceWaitMs);

    const int other_port = FreePort();
    TakenPort taken(other_port);
    QVERIFY(taken.held());
    WriteSite(installation, other_port);
    const QString reason = "原因：服务启动后随即停止，退出代码 10007：没有可用的站点，或无法打开站点的端口（例如端口已被占用）";
    QCOMPARE(apply(), QStringList({"最新设置已保存，但服务未能启动。\r\n" + reason}));
    QCOMPARE(installation.boxes[0].title, QString("启动失败"));
    QCOMPARE(installation.boxes[0].style, unsigned(MB_ICONERROR));
    QCOMPARE(Text(&window, "标签3"), QString("启动失败..."));
    QVERIFY2(lines.endsWith("服务启动失败！\n" + reason), qPrintable(lines));
  }
};

QTEST_MAIN(ServiceBlackBoxTest)
#include "service_blackbox_test.moc"
