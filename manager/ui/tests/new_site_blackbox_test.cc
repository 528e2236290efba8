// Black box: a MIME type added with the MIME editor and a site added with the new-site wizard, the
// real service restarted by the program after each save, then the new site answers over HTTP with
// the new type. The service runs with the local service back end in a temporary copy of the
// installation tree.
#include <signal.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "manager/ui/main_window.h"
#include "manager/ui/new_site_wizard.h"
#include "manager/ui/window_builder.h"
#include "platform/service_manager.h"
#include "site_test_boxes.h"
#include "site_test_installation.h"

using namespace kovra::manager;
using namespace kovra::manager::testing;
using kovra::platform::ServiceQuery;
using kovra::platform::ServiceState;

namespace {

constexpr char kService[] = "Kovra";

// Polls until condition holds or 20 seconds have passed (a slow machine, not a measurement).
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The service of one temporary installation, stopped (and its core killed if it will not stop)
// when the test ends.
class LocalService {
 public:
  explicit LocalService(const TempInstallation& installation)
      : installation_(installation), state_folder_(installation.Path("state")) {
    setenv("KOVRA_SERVICE_BACKEND", "local", 1);
    setenv("KOVRA_SERVICE_STATE_DIR", state_folder_.c_str(), 1);
    manager_ = kovra::platform::OpenLocalServiceManager(state_folder_);
  }
  ~LocalService() {
    ServiceQuery query;
    if (!manager_->Query(kService, &query).ok() || query.state == ServiceState::kStopped ||
        query.state == ServiceState::kNotInstalled) {
      return;
    }
    const pid_t core = query.core_process_id;
    kovra::platform::IgnoreFailure(manager_->Stop(kService));  // the wait below tells whether it stopped
    if (!WaitUntil([&] { return State() == ServiceState::kStopped; }) && core > 0) kill(core, SIGKILL);
  }

  // Installs the service the way the operator does: the server program's "/install".
  bool Install() const {
    QProcess install;
    install.start(QString::fromStdString(installation_.Path("Kovra")), {"/install"});
    return install.waitForFinished(20000) && install.exitCode() == 0;
  }
  bool StartAndWait() {
    return manager_->Start(kService).ok() && WaitUntil([&] { return State() == ServiceState::kRunning; });
  }
  ServiceState State() {
    ServiceQuery query;
    return manager_->Query(kService, &query).ok() ? query.state : ServiceState::kNotInstalled;
  }

 private:
  const TempInstallation& installation_;
  std::string state_folder_;
  std::unique_ptr<kovra::platform::ServiceManager> manager_;
};

// The answer of GET path on port for host once the server gives one (it may still be starting).
std::string AnswerOnceServing(int port, const std::string& host, const std::string& path) {
  std::string answer;
  WaitUntil([&] { return !(answer = HttpGet(port, host, path)).empty(); });
  return answer;
}

}  // namespace

class NewSiteBlackBoxTest : public QObject {
  Q_OBJECT
 private slots:
  void NewSiteAnswersWithTheNewTypeAfterTheRestart() {
    TempInstallation installation(/*with_programs=*/true);
    QVERIFY2(installation.Exists("Kovra"), "KOVRA_DIST_DIR must name the built installation tree");
    const int first_port = FreeLoopbackPort();
    const int new_port = FreeLoopbackPort();
    installation.Write("Hosts/first.ini", "[VirtualHost]\r\nhost=127.0.0.1\r\nport=" + std::to_string(first_port) +
                                              "\r\ndoc_root=" + installation.Path("WebRoot") +
                                              "\r\ndefault_pages=index.html\r\n");
    std::filesystem::create_directories(installation.Path("NewSite"));
    installation.Write("NewSite/hello.kvx", "hello from the new site\n");

    LocalService service(installation);
    QVERIFY(service.Install());
    QVERIFY(service.StartAndWait());
    QVERIFY(AnswerOnceServing(first_port, "127.0.0.1", "/").starts_with("HTTP/1.1 200"));
    QVERIFY(HttpGet(new_port, "new.test", "/hello.kvx").empty());

    RecordedBoxes boxes;
    ManagerContext context;
    context.program_folder = QString::fromStdString(installation.root());
    context.config_path = context.program_folder + "/Config/Kovra.ini";
    MainWindow window(context);
    window.FillPages();
    // The service page restarts the service after every saved change; the test counts the restarts
    // beside it.
    int restarts = 0;
    QObject::connect(&context.events, &ManagerEvents::serviceRestartRequested, [&restarts] { ++restarts; });

    // The MIME map gains the type through the MIME editor of the mappings page.
    QTest::mouseClick(Control<QPushButton>(&window, "MimeAddButton"), Qt::LeftButton);
    auto* mime_editor = Control<QDialog>(&window, "MimeMappingWindow");
    Control<QLineEdit>(mime_editor, "ExtensionEdit")->setText("kvx");
    Control<QLineEdit>(mime_editor, "TypeEdit")->setText("application/x-kovra-test");
    QTest::mouseClick(Control<QPushButton>(mime_editor, "SaveButton"), Qt::LeftButton);
    QVERIFY(installation.Read("Config/MimeTypes.ini").find("\r\nkvx=application/x-kovra-test\r\n") != std::string::npos);
    QCOMPARE(restarts, 1);

    QTimer::singleShot(0, [&] {
      auto* wizard = qobject_cast<NewSiteWizard*>(QApplication::activeModalWidget());
      QVERIFY(wizard);
      auto forward = [&] { QTest::mouseClick(Control<QPushButton>(wizard, "下一步"), Qt::LeftButton); };
      forward();
      Control<QLineEdit>(wizard, "站点名称")->setText("blackbox");
      forward();
      Control<QLineEdit>(wizard, "站点域名")->setText("new.test");
      Control<QLineEdit>(wizard, "站点端口")->setText(QString::number(new_port));
      forward();
      Control<QLineEdit>(wizard, "站点目录")->setText(QString::fromStdString(installation.Path("NewSite")));
      forward();
      forward();
      forward();
      QCOMPARE(wizard->step(), 6);
      forward();
      if (wizard->isVisible()) wizard->QDialog::done(QDialog::Rejected);
    });
    QTest::mouseClick(Control<QPushButton>(&window, "添加"), Qt::LeftButton);
    QVERIFY2(boxes.Texts().contains("恭喜您，站点创建成功！"), qPrintable(boxes.Texts().join(" | ")));
    QCOMPARE(restarts, 2);
    QCOMPARE(service.State(), ServiceState::kRunning);

    const std::string answer = AnswerOnceServing(new_port, "new.test", "/hello.kvx");
    QVERIFY2(answer.starts_with("HTTP/1.1 200"), answer.c_str());
    QVERIFY2(answer.find("\r\nContent-Type: application/x-kovra-test\r\n") != std::string::npos, answer.c_str());
    QVERIFY(answer.ends_with("\r\n\r\nhello from the new site\n"));
    QVERIFY(AnswerOnceServing(first_port, "127.0.0.1", "/").starts_with("HTTP/1.1 200"));
  }
};

QTEST_MAIN(NewSiteBlackBoxTest)
#include "new_site_blackbox_test.moc"
