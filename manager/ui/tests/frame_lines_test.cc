// Frame lines at Qt's own scaling by 1.5: every framed scrolling control of the main window starts
// and ends on whole device pixels once the window is shown, so its viewport, rounded out to whole
// pixels, cannot paint over a frame line.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QtTest>

#include <cmath>

#include "manager/ui/window_builder.h"
#include "manager_test_support.h"

using namespace kovra::manager;

namespace {

bool OnWholePixel(int logical, double ratio) {
  const double device = logical * ratio;
  return std::fabs(device - std::round(device)) < 1e-6;
}

}  // namespace

class FrameLinesTest : public QObject {
  Q_OBJECT

 private slots:
  void ScrollingControlsSitOnWholeDevicePixels() {
    qputenv("KOVRA_MANAGER_ELEVATION", "elevated");
    TestInstallation installation;
    MainWindow window(installation.context);
    QVERIFY(window.InitMainWindow());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const double ratio = window.devicePixelRatioF();
    QCOMPARE(ratio, 1.5);
    int checked = 0;
    for (const char* name : {"编辑框1", "HandlerList", "MimeList"}) {
      auto* area = Control<QAbstractScrollArea>(&window, name);
      const QPoint at = area->mapTo(&window, QPoint(0, 0));
      for (const int edge : {at.x(), at.y(), at.x() + area->width() - 1, at.y() + area->height() - 1})
        QVERIFY2(OnWholePixel(edge, ratio), qPrintable(QString("%1 edge at %2").arg(name).arg(edge)));
      ++checked;
    }
    QCOMPARE(checked, 3);
  }
};

int main(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "1.5");
  QApplication app(argc, argv);
  FrameLinesTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "frame_lines_test.moc"
