// The program drives a real Kovra service under the local service back end: register, start, the
// running state and traffic figures after requests, stop, remove.
#include <QAbstractButton>
#include <QDirIterator>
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

}  // namespace

class ServiceBlackBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void StartServeStopFromTheProgram() {
    const QString dist = qEnvironmentVariable("KOVRA_DIST_DIR");
    QVERIFY2(QFile::exists(dist + "/Kovra"), "KOVRA_DIST_DIR names no installation");
    qputenv("KOVRA_MANAGER_ELEVATION", "elevated");
    const QByteArray memory = "/kovra-manager-blackbox-" + QByteArray::number(getpid());
    qputenv("KOVRA_STATUS_MEMORY_NAME", memory);
    qunsetenv("NOTIFY_SOCKET");

    TestInstallation installation;
    CopyTree(dist, installation.context.program_folder);
    const int port = FreePort();
    installation.Write("Hosts/MyWeb.ini", QString("[VirtualHost]\r\nhost=127.0.0.1\r\nport=%1\r\ndoc_root=%2\r\n"
                                                  "default_pages=index.html\r\nrun_level=static\r\nuse_ssl=0\r\n")
                                              .arg(port)
                                              .arg(installation.Path("WebRoot"))
                                              .toUtf8());
    installation.Write("Config/Kovra.ini", "[Settings]\r\nMaxConn=1000\r\nLimitBodySize=8192\r\nWriteAccessLog=True\r\n"
                                           "EnableGZIP=True\r\nServerAdmin=webmaster\r\nDirectoryListing=True\r\n"
                                           "LoadedPlugins=Kovra_Status.so\r\n[Handler]\r\nreg_ext=\r\n");
    // Whatever happens below, no service outlives the test.
    struct StopService {
      std::string folder;
      ~StopService() { ServiceControl(folder).Stop(std::chrono::seconds(10)); }
    } stop_service{installation.context.program_folder.toStdString()};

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
    QVERIFY(!Control<QPlainTextEdit>(&window, "编辑框1")->toPlainText().contains("失败"));

    Control<QAbstractButton>(&window, "卸载")->click();
    QCOMPARE(installation.boxes.back().text, QString("服务卸载指令已经成功发送。"));
    QTRY_COMPARE_WITH_TIMEOUT(Text(&window, "标签3"), QString(kStateNotInstalled), kServiceWaitMs);
    shm_unlink(memory.constData());
  }
};

QTEST_MAIN(ServiceBlackBoxTest)
#include "service_blackbox_test.moc"
