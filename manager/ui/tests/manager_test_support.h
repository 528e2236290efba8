// Shared by the main window's tests: a temporary installation folder, a private service state
// folder, and the message boxes recorded instead of shown.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <vector>

#include "manager/ui/main_window.h"
#include "manager/ui/message_box.h"

namespace kovra::manager {

class TestInstallation {
 public:
  // An empty installation with a Config/Kovra.ini holding settings_text (none when empty).
  explicit TestInstallation(const QByteArray& settings_text = "[Settings]\r\nConn=120\r\n") {
    // A worker started as root serves as www-data, which must reach the installation's files.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                           QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QDir(dir_.path()).mkpath("Config");
    if (!settings_text.isEmpty()) Write("Config/Kovra.ini", settings_text);
    qputenv("KOVRA_SERVICE_BACKEND", "local");
    qputenv("KOVRA_SERVICE_STATE_DIR", (dir_.path() + "/state").toUtf8());
    context.program_folder = dir_.path();
    context.config_path = dir_.path() + "/Config/Kovra.ini";
    SetMessageBoxHandler([this](const MessageBoxCall& call) {
      boxes.push_back(call);
      return IDOK;
    });
  }
  ~TestInstallation() { SetMessageBoxHandler({}); }

  QString Path(const QString& relative) const { return dir_.path() + "/" + relative; }
  void Write(const QString& relative, const QByteArray& data) const {
    QFile file(Path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
  }

  ManagerContext context;
  std::vector<MessageBoxCall> boxes;

 private:
  QTemporaryDir dir_;
};

}  // namespace kovra::manager
