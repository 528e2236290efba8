#include "manager/ui/private_file_editor.h"

#include <QProcess>
#include <QStringList>

#include <cstdlib>

namespace kovra::manager {

bool OpenFileInEditor(const QString& path) {
  QList<QStringList> commands;
  for (const char* variable : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    const QStringList command = QProcess::splitCommand(QString::fromLocal8Bit(value));
    if (!command.isEmpty()) commands << command;
  }
  commands << QStringList{"xdg-open"};
  for (const QStringList& command : commands) {
    QStringList arguments = command.mid(1);
    arguments << path;
    if (QProcess::startDetached(command.first(), arguments)) return true;
  }
  return false;
}

}  // namespace kovra::manager
