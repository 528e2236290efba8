/*
 * Builds editor command lines for a path and starts the first that launches, then polls that child
 * on a timer until it ends, so a non-zero exit status can run the failure callback. The watching
 * object is a child of owner and deletes itself once the end is seen.
 */
#include "manager/ui/private_file_editor.h"

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process_supervision.h"

namespace kovra::manager {
namespace {

constexpr int kEndPollMs = 200;

// Candidates come in the order VISUAL, EDITOR, xdg-open, and an unset or blank variable is
// skipped. For VISUAL="code --wait" and path /p/a.conf, the first command is {code, --wait,
// /p/a.conf}.
std::vector<std::vector<std::string>> EditorCommands(const QString& path) {
  std::vector<std::vector<std::string>> commands;
  QList<QStringList> words;
  for (const char* variable : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    const QStringList command = QProcess::splitCommand(QString::fromLocal8Bit(value));
    if (!command.isEmpty()) words << command;
  }
  words << QStringList{"xdg-open"};
  for (QStringList command : words) {
    command << path;
    std::vector<std::string> arguments;
    for (const QString& word : command) arguments.push_back(word.toLocal8Bit().toStdString());
    commands.push_back(std::move(arguments));
  }
  return commands;
}

// One started editor, watched until it ends so that a failure can be told; the program may end
// before it, and then leaves it running.
class EditorRun : public QObject {
 public:
  EditorRun(QObject* owner, platform::ChildProcess child, std::function<void()> failed)
      : QObject(owner), child_(std::move(child)), failed_(std::move(failed)) {
    timer_.setInterval(kEndPollMs);
    connect(&timer_, &QTimer::timeout, this, [this] { CheckEnded(); });
    timer_.start();
  }
  ~EditorRun() override { child_.Release(); }

 private:
  void CheckEnded() {
    if (!child_.HasEnded()) return;
    timer_.stop();
    // Only a non-zero status counts as failure. deleteLater defers the deletion because this runs
    // inside the timer's own signal.
    if (child_.Collect().process_status != 0) failed_();
    deleteLater();
  }

  platform::ChildProcess child_;
  std::function<void()> failed_;
  QTimer timer_;
};

}  // namespace

void OpenFileInEditor(const QString& path, QObject* owner, std::function<void()> failed) {
  platform::ChildOptions options;
  options.new_session = true;  // no terminal signal of the program's reaches the editor
  for (const std::vector<std::string>& command : EditorCommands(path)) {
    platform::ChildProcess child;
    // A command that cannot start moves on to the next candidate. failed is moved into the first
    // run that starts.
    if (!child.Start(command, options).ok()) continue;
    new EditorRun(owner, std::move(child), std::move(failed));
    return;
  }
  // Reached only when every candidate, xdg-open included, failed to start, so failed runs before
  // this returns.
  failed();
}

}  // namespace kovra::manager
