// The about window: its texts, the tune's toggle and the close that ends any playback.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QtTest>

#include <signal.h>

#include <cerrno>

#include "manager/ui/about_window.h"
#include "manager/ui/main_window.h"
#include "manager/ui/window_builder.h"

using namespace kovra::manager;

namespace {

// Waits are generous: the machine may be busy, and the update check has its own time-outs.
constexpr int kPatienceMs = 60000;

// sh execs sleep, so the pid it started with becomes sleep's, and "player" is passed as $0. The
// process would last 600 seconds, so seeing it gone shows the window ended it.
const std::vector<std::string> kStandInPlayer = {"sh", "-c", "exec sleep 600", "player"};

// Signal 0 only probes. A child that has ended but not been reaped still exists, so true means it
// has been ended and reaped.
bool ProcessIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

class AboutWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void ShowsNameAndVersion() {
    ManagerContext context;
    AboutWindow window(context, nullptr);
    QCOMPARE(window.windowTitle(), QString("关于 Kovra/0.4.6"));
    QCOMPARE(Control<QLabel>(&window, "标签1")->text(), QString("Kovra Web Server 服务管理器"));
    QCOMPARE(Control<QLabel>(&window, "标签3")->text(), QString("主程序版本：Kovra/0.4.6"));
    QCOMPARE(window.size(), QSize(404, 232));
  }

  // The picture button toggles the tune. The close button "按钮1" must both hide the window and stop
  // the player.
  void ThePictureStartsAndStopsTheTuneAndCloseStopsIt() {
    ManagerContext context;
    AboutWindow window(context, nullptr, kStandInPlayer);
    window.show();
    auto* picture = Control<QToolButton>(&window, "图形按钮1");
    QTest::mouseClick(picture, Qt::LeftButton);
    QVERIFY(window.TunePlaying());
    // TunePlaying changes at the click, but the pid only appears once the process has started,
    // hence the wait.
    QTRY_VERIFY_WITH_TIMEOUT(window.PlayerProcessId() != 0, kPatienceMs);
    pid_t player = window.PlayerProcessId();
    QTest::mouseClick(picture, Qt::LeftButton);
    QVERIFY(!window.TunePlaying());
    // There is no wait here, so stopping must end the process before the click returns.
    QVERIFY(ProcessIsGone(player));

    QTest::mouseClick(picture, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.PlayerProcessId() != 0, kPatienceMs);
    player = window.PlayerProcessId();
    QTest::mouseClick(Control<QWidget>(&window, "按钮1"), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    QVERIFY(!window.TunePlaying());
    QVERIFY(ProcessIsGone(player));
  }

  void TheMenusOpenItModallyOnceAtATime() {
    ManagerContext context;
    MainWindow main_window(context);
    main_window.show();
    for (const char* menu : {"文件(&F)", "帮助(&H)"}) {
      bool modal = false;
      qsizetype open_while_open = 0;
      // Runs inside the window's modal loop; always closes it, so a failure cannot hang the test.
      QTimer::singleShot(0, [&] {
        auto* about = main_window.findChild<AboutWindow*>("KOVRA_GUI_ABOUT");
        if (!about) return;
        modal = QApplication::activeModalWidget() == about;
        OpenAboutWindow(context);  // a second request while open only raises it
        open_while_open = main_window.findChildren<AboutWindow*>().size();
        QTest::mouseClick(Control<QWidget>(about, "按钮1"), Qt::LeftButton);
      });
      // trigger opens the window modally. The queued timer runs inside that loop, and these checks
      // run after exec returns.
      main_window.Menu(menu)->findChild<QAction*>("关于(&A)...")->trigger();
      QVERIFY(modal);
      QCOMPARE(open_while_open, 1);
      // The closed window is no longer a child of the main window.
      QVERIFY(main_window.findChildren<AboutWindow*>().isEmpty());
    }
  }

  void WithoutAPlayerTheButtonStillToggles() {
    ManagerContext context;
    // A program that does not exist still lets the button toggle the playing state.
    AboutWindow window(context, nullptr, {"/nonexistent/kovra-player"});
    window.show();
    auto* picture = Control<QToolButton>(&window, "图形按钮1");
    QTest::mouseClick(picture, Qt::LeftButton);
    QVERIFY(window.TunePlaying());
    QTest::mouseClick(picture, Qt::LeftButton);
    QVERIFY(!window.TunePlaying());
    QTest::mouseClick(picture, Qt::LeftButton);
    // The third click leaves it playing, so the close is what clears the state.
    window.close();
    QVERIFY(!window.TunePlaying());
  }
};

// QTEST_MAIN creates the QApplication the widgets need. The moc include is required because the
// Q_OBJECT class is defined in this .cc file.
QTEST_MAIN(AboutWindowTest)
#include "about_window_test.moc"
