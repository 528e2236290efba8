// Black box: the real KovraManager of temporary copies of the installation tree. One running program
// per installation, with programs of two installations side by side; and a copy without rights that
// ends as soon as the elevated copy it asked for runs.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <memory>
#include <vector>

#include "manager/ui/single_instance.h"

using namespace kovra::manager;

namespace {

constexpr int kStartWaitMs = 30000;

// The manager program and its configuration, copied from the installation tree.
class Installation {
 public:
  Installation() {
    const QString dist = qEnvironmentVariable("KOVRA_DIST_DIR");
    QDir().mkpath(Path("Config"));
    QFile::copy(dist + "/KovraManager", Path("KovraManager"));
    QFile::copy(dist + "/Config/Kovra.ini", Path("Config/Kovra.ini"));
  }
  QString Path(const QString& relative) const { return folder_.path() + "/" + relative; }
  QString Folder() const { return folder_.path(); }

 private:
  QTemporaryDir folder_;
};

// The programs a test starts, each killed at the end of the test whatever happened.
class Programs {
 public:
  explicit Programs(const QString& runtime_folder) : runtime_folder_(runtime_folder) {}
  ~Programs() {
    for (const auto& program : started_) {
      program->kill();
      program->waitForFinished();
    }
    for (const qint64 id : adopted_) {
      ::kill(static_cast<pid_t>(id), SIGKILL);
      ::waitpid(static_cast<pid_t>(id), nullptr, 0);
    }
  }

  QProcess* Start(const Installation& installation, const QByteArray& elevation) {
    auto program = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", runtime_folder_);
    environment.insert("KOVRA_MANAGER_ELEVATION", elevation);
    environment.insert("KOVRA_SERVICE_BACKEND", "local");
    environment.insert("KOVRA_SERVICE_STATE_DIR", installation.Path("state"));
    program->setProcessEnvironment(environment);
    program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program->start(installation.Path("KovraManager"), {});
    started_.push_back(std::move(program));
    return started_.back().get();
  }
  // A process started by a program of the test, to be killed at the end as well; the test process
  // is a subreaper, so it inherits the process when its parent ends.
  void Adopt(qint64 id) { adopted_.push_back(id); }

 private:
  QString runtime_folder_;
  std::vector<std::unique_ptr<QProcess>> started_;
  std::vector<qint64> adopted_;
};

bool Running(QProcess* program) { return program->state() == QProcess::Running; }

// The program of installation with the rights elevation gives answers later starts once its instance
// socket is there.
QString InstanceSocket(const Installation& installation, const QByteArray& elevation = "elevated") {
  qputenv("KOVRA_MANAGER_ELEVATION", elevation);
  const QString name = SingleInstance(installation.Folder()).ServerName();
  qunsetenv("KOVRA_MANAGER_ELEVATION");
  return name;
}

// Writes an executable shell script.
void WriteScript(const QString& path, const QByteArray& text) {
  QFile script(path);
  QVERIFY(script.open(QIODevice::WriteOnly));
  script.write("#!/bin/sh\n" + text);
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
}

int LineCount(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

}  // namespace

class ProgramBlackBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void init() {
    QVERIFY2(QFile::exists(qEnvironmentVariable("KOVRA_DIST_DIR") + "/KovraManager"),
             "KOVRA_DIST_DIR names no installation");
    QVERIFY(runtime_.isValid());
    // The test names the sockets the programs use.
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
  }

  void TwoInstallationsRunSideBySide() {
    Installation first, second;
    Programs programs(runtime_.path());
    QProcess* first_program = programs.Start(first, "elevated");
    QProcess* second_program = programs.Start(second, "elevated");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(InstanceSocket(first)), kStartWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(InstanceSocket(second)), kStartWaitMs);
    QVERIFY(InstanceSocket(first) != InstanceSocket(second));

    // A second start of the first installation's program brings the first up and ends.
    QProcess* again = programs.Start(first, "elevated");
    QVERIFY(again->waitForFinished(kStartWaitMs));
    QCOMPARE(again->exitStatus(), QProcess::NormalExit);
    QCOMPARE(again->exitCode(), 0);
    QVERIFY(Running(first_program));
    QVERIFY(Running(second_program));
  }

  // One question and one copy: a start while the first copy asks for rights hands over to it.
  void ASecondStartWhileTheFirstAsksForRightsIsHandedOver() {
    Installation installation;
    Programs programs(runtime_.path());
    // Stands in for pkexec: notes each question and refuses once the test lets it answer.
    const QString questions = installation.Path("questions");
    const QString answer = installation.Path("answer");
    WriteScript(installation.Path("asker"), ("echo asked >> '" + questions + "'\nwhile [ ! -e '" + answer +
                                             "' ]; do sleep 0.05; done\nexit 126\n").toUtf8());
    const QByteArray elevation = "ask:" + installation.Path("asker").toUtf8();

    QProcess* first = programs.Start(installation, elevation);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(questions), kStartWaitMs);
    QProcess* second = programs.Start(installation, elevation);
    QVERIFY(second->waitForFinished(kStartWaitMs));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(LineCount(questions), 1);

    // Refused, the first copy stays in limited mode (its box waits for the operator) and still
    // takes later starts.
    QVERIFY(QFile(answer).open(QIODevice::WriteOnly));
    QTest::qWait(500);
    QVERIFY(Running(first));
    QVERIFY(QFile::exists(InstanceSocket(installation, elevation)));
    QProcess* third = programs.Start(installation, elevation);
    QVERIFY(third->waitForFinished(kStartWaitMs));
    QCOMPARE(third->exitCode(), 0);
    QCOMPARE(LineCount(questions), 1);
    QVERIFY(Running(first));
  }

  void TheCopyThatAskedForRightsEndsOnceTheElevatedCopyRuns() {
    Installation installation;
    Programs programs(runtime_.path());
    // Stands in for pkexec: notes its process id, which the elevated copy keeps, and runs the
    // command with rights granted.
    const QString id_file = installation.Path("elevated.pid");
    QFile asker(installation.Path("asker"));
    QVERIFY(asker.open(QIODevice::WriteOnly));
    asker.write(("#!/bin/sh\necho $$ > '" + id_file + "'\nKOVRA_MANAGER_ELEVATION=elevated exec \"$@\"\n").toUtf8());
    asker.close();
    asker.setPermissions(QFile::ReadOwner | QFile::ExeOwner);

    QProcess* asking = programs.Start(installation, "ask:" + asker.fileName().toUtf8());
    QVERIFY(asking->waitForFinished(kStartWaitMs));
    QFile ids(id_file);
    QVERIFY(ids.open(QIODevice::ReadOnly));
    const qint64 elevated = ids.readAll().trimmed().toLongLong();
    QVERIFY(elevated > 0);
    programs.Adopt(elevated);
    QCOMPARE(asking->exitStatus(), QProcess::NormalExit);
    // The elevated copy runs on and holds the installation's instance.
    QVERIFY(QFile::exists(QString("/proc/%1/exe").arg(elevated)));
    QVERIFY(QFile::exists(InstanceSocket(installation)));
    QProcess* again = programs.Start(installation, "elevated");
    QVERIFY(again->waitForFinished(kStartWaitMs));
    QCOMPARE(again->exitCode(), 0);
    QVERIFY(QFile::exists(QString("/proc/%1/exe").arg(elevated)));
  }

 private:
  QTemporaryDir runtime_;
};

QTEST_MAIN(ProgramBlackBoxTest)
#include "program_blackbox_test.moc"
