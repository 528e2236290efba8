// A throw-away installation folder for page tests: Config/Kovra.ini, Plugins/, error.log, and the
// message boxes the pages show, recorded and answered.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include "manager/ui/manager_context.h"
#include "manager/ui/message_box.h"
#include "restart_counter.h"

namespace kovra::manager::testing {

class TemporaryInstallation {
 public:
  explicit TemporaryInstallation(const QByteArray& settings = "[Settings]\r\nLoadedPlugins=\r\n") {
    QDir(folder_.path()).mkpath("Config");
    QDir(folder_.path()).mkpath("Plugins");
    WriteFile("Config/Kovra.ini", settings);
    context.program_folder = folder_.path();
    context.config_path = folder_.path() + "/Config/Kovra.ini";
    // As the program's start reads them before it fills the pages.
    context.startup_settings = ReadStartupSettings(context.config_path.toStdString());
    SetMessageBoxHandler([this](const MessageBoxCall& call) {
      boxes.append(call);
      return answer;
    });
  }
  ~TemporaryInstallation() { SetMessageBoxHandler(nullptr); }

  // `restarts` counts the restarts asked for from now on, in place of the service page of the main
  // window made on `context` (call once that window is made).
  void CountRestarts() { CountRestartsInstead(context, &restarts); }

  QString Path(const QString& relative) const { return folder_.path() + "/" + relative; }
  void WriteFile(const QString& relative, const QByteArray& bytes) const {
    QFile file(Path(relative));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
  }
  QByteArray ReadFile(const QString& relative) const {
    QFile file(Path(relative));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QStringList BoxTexts() const {
    QStringList texts;
    for (const MessageBoxCall& call : boxes) texts << call.text;
    return texts;
  }

  ManagerContext context;
  QVector<MessageBoxCall> boxes;
  int answer = IDOK;  // what every box answers
  int restarts = 0;

 private:
  QTemporaryDir folder_;
};

// The installation tree of the build, and the test plug-ins built beside it.
inline QString DistFolder() { return qEnvironmentVariable("KOVRA_DIST_DIR"); }
inline QString TestPlugin(const QString& name) { return DistFolder() + "/../test-plugins/" + name; }

}  // namespace kovra::manager::testing
