// A second start hands over to the first, which is asked to show its window.
#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

#include "manager/ui/single_instance.h"

using namespace kovra::manager;

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void ASecondStartShowsTheFirst() {
    const QString key = "KovraManagerTest-" + QString::number(getpid());
    SingleInstance first(key);
    QVERIFY(!first.HandOverToRunningInstance());
    QSignalSpy shows(&first, &SingleInstance::showRequested);
    SingleInstance second(key);
    QVERIFY(second.HandOverToRunningInstance());
    QTRY_COMPARE(shows.count(), 1);
  }
};

QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
