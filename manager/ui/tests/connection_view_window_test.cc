// The connection view against a real worker: its rows, its count, the worker check, the close box.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTreeWidget>
#include <QtTest>

#include <unistd.h>

#include "manager/core/tests/real_worker.h"
#include "manager/ui/connection_view_window.h"
#include "manager/ui/main_window.h"
#include "manager/ui/window_builder.h"

using namespace kovra::manager;

namespace {

// Sends one keep-alive request and reads its answer, so the connection is open and idle.
bool MakeIdleKeepAliveConnection(int socket_descriptor, int port) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (write(socket_descriptor, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
  char buffer[4096];
  return read(socket_descriptor, buffer, sizeof buffer) > 0;
}

QStringList Column(QTreeWidget* list, int column) {
  QStringList texts;
  for (int i = 0; i < list->topLevelItemCount(); ++i) texts << list->topLevelItem(i)->text(column);
  return texts;
}

}  // namespace

class ConnectionViewWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void ListsTheWorkerSocketsAndCountsItsConnections() {
    testing::RealWorkerInstallation installation;
    if (!installation.Ready()) QSKIP("KOVRA_DIST_DIR holds no Kovra");
    installation.WriteFile("site/index.html", "hello");
    QVERIFY(installation.StartWorker());
    int clients[2];
    for (int& client : clients) {
      client = testing::ConnectLoopback(installation.Port());
      QVERIFY(client >= 0);
      QVERIFY(MakeIdleKeepAliveConnection(client, installation.Port()));
    }

    ManagerContext context;
    context.program_folder = QString::fromStdString(installation.Root());
    context.worker_pid = installation.WorkerProcessId();
    ConnectionViewWindow window(context, nullptr);
    auto* list = Control<QTreeWidget>(&window, "超级列表框1");
    auto* count = Control<QLabel>(&window, "标签2");
    QCOMPARE(list->columnCount(), 6);
    // The kernel lists every socket of the machine; on a busy one a refresh takes a while.
    QTRY_COMPARE_WITH_TIMEOUT(count->text(), QString("2"), 60000);
    const QStringList states = Column(list, 5);
    QCOMPARE(states.count("会话中"), 2);
    QVERIFY(states.contains("监听"));
    const int listening = static_cast<int>(states.indexOf("监听"));
    QCOMPARE(list->topLevelItem(listening)->text(2), QString::number(installation.Port()));
    QCOMPARE(Column(list, 0).count(QString::number(installation.WorkerProcessId())), list->topLevelItemCount());
    QVERIFY(Column(list, 3).contains("127.0.0.1"));

    // The selected row keeps its index across a refresh.
    list->setCurrentItem(list->topLevelItem(1));
    window.StartRefresh();
    QVERIFY(window.RefreshRunning());
    window.StartRefresh();  // a tick while one runs starts nothing
    QTRY_VERIFY_WITH_TIMEOUT(!window.RefreshRunning(), 60000);
    QCOMPARE(list->indexOfTopLevelItem(list->currentItem()), 1);

    // A process that is not the worker (this test holds sockets too) is never listed.
    context.worker_pid = static_cast<int>(getpid());
    window.StartRefresh();
    QTRY_COMPARE_WITH_TIMEOUT(count->text(), QString("0"), 60000);
    QCOMPARE(list->topLevelItemCount(), 0);

    for (int client : clients) close(client);
  }

  void TheCloseBoxOnlyHides() {
    ManagerContext context;
    ConnectionViewWindow window(context, nullptr);
    QCOMPARE(window.windowTitle(), QString("查看连接状态"));
    window.show();
    QVERIFY(!window.close());
    QVERIFY(!window.isVisible());
    window.show();
    QTest::mouseClick(Control<QWidget>(&window, "按钮1"), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!window.RefreshRunning(), 60000);
    QCOMPARE(Control<QLabel>(&window, "标签2")->text(), QString("0"));  // no worker known yet
  }

  void IsLoadedHiddenAtStartAndTheFileMenuShowsIt() {
    ManagerContext context;
    MainWindow main_window(context);
    auto* view = main_window.findChild<ConnectionViewWindow*>("ZENTOR_KOVRA_CONN_VIEW");
    QVERIFY(view);
    QVERIFY(!view->isVisible());
    QAction* item = main_window.Menu("文件(&F)")->findChild<QAction*>("查看连接(&V)...");
    item->trigger();
    QVERIFY(view->isVisible());
    view->close();
    QVERIFY(!view->isVisible());
    OpenConnectionView(context);  // the service page's button
    QVERIFY(view->isVisible());
    QCOMPARE(main_window.findChildren<ConnectionViewWindow*>().size(), 1);
  }
};

QTEST_MAIN(ConnectionViewWindowTest)
#include "connection_view_window_test.moc"
