// A second start of one installation's program hands over to the first, which is asked to show its
// window; programs of other installations, and copies with other rights, keep their own instances in
// the runtime folder.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "manager/ui/single_instance.h"

using namespace kovra::manager;

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void OneInstancePerInstallationInTheRuntimeFolder() {
    QTemporaryDir runtime;
    QTemporaryDir installations;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const QString first_folder = installations.path() + "/first";
    const QString second_folder = installations.path() + "/second";
    QDir().mkpath(first_folder);
    QDir().mkpath(second_folder);

    SingleInstance first(first_folder);
    QVERIFY(!first.HandOverOrListen());
    QCOMPARE(QFileInfo(first.ServerName()).absolutePath(), runtime.path());
    QVERIFY(QFile::exists(first.ServerName()));
    QSignalSpy shows(&first, &SingleInstance::showRequested);

    // The other installation's program is not handed over; it runs an instance of its own.
    SingleInstance second(second_folder);
    QVERIFY(second.ServerName() != first.ServerName());
    QVERIFY(!second.HandOverOrListen());

    // The same folder reached through a link is the same installation.
    QVERIFY(QFile::link(first_folder, installations.path() + "/link"));
    SingleInstance again(installations.path() + "/link");
    QVERIFY(again.HandOverOrListen());
    QTRY_COMPARE(shows.count(), 1);
    QVERIFY(QFile::exists(first.ServerName()));

    // A copy with rights and the copy without them that started it do not answer each other.
    qputenv("KOVRA_MANAGER_ELEVATION", "elevated");
    const QString elevated = SingleInstance(first_folder).ServerName();
    qputenv("KOVRA_MANAGER_ELEVATION", "refused");
    QVERIFY(SingleInstance(first_folder).ServerName() != elevated);
    qunsetenv("KOVRA_MANAGER_ELEVATION");

    // Without a runtime folder the sockets go to the temporary folder.
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(QFileInfo(SingleInstance(first_folder).ServerName()).absolutePath(), QDir::tempPath());
  }
};

QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
