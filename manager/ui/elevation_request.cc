#include "manager/ui/elevation_request.h"

#include <unistd.h>

#include <QEventLoop>
#include <QLocalServer>
#include <QTimer>

#include <vector>

#include "manager/core/elevation.h"
#include "manager/ui/single_instance.h"
#include "platform/process_supervision.h"

namespace kovra::manager {
namespace {

constexpr int kAskerPollMs = 50;

}  // namespace

bool RunElevatedCopy(const std::string& executable_path) {
  QLocalServer notice;
  notice.setSocketOptions(QLocalServer::UserAccessOption);
  const QString notice_path = RuntimeFolder() + "/KovraManager-" + QString::number(getpid()) + "-elevation";
  QLocalServer::removeServer(notice_path);
  // Without the notice the wait lasts until pkexec ends, as it would for an elevated copy that never
  // reports.
  const bool listening = notice.listen(notice_path);
  const std::optional<std::vector<std::string>> command =
      ElevatedRelaunchCommand(executable_path, listening ? notice_path.toStdString() : "");
  if (!command) return false;
  platform::ChildProcess asker;
  platform::ChildOptions options;
  options.inherit_standard_error = true;
  if (!asker.Start(*command, options).ok()) return false;

  bool reported = false;
  QEventLoop loop;
  QObject::connect(&notice, &QLocalServer::newConnection, &loop, [&] {
    reported = true;
    loop.quit();
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (asker.HasEnded()) loop.quit();
  });
  poll.start(kAskerPollMs);
  loop.exec();
  if (reported) {
    asker.Release();  // pkexec lives as long as the elevated copy, which goes on without this one
    return true;
  }
  return ElevatedRelaunchAccepted(asker.Collect().process_status);
}

QString TakeElevatedStartNotice() {
  const QString path = qEnvironmentVariable(kElevatedStartNoticeVariable);
  qunsetenv(kElevatedStartNoticeVariable);
  return path;
}

void ReportElevatedCopyRunning(const QString& notice_path) {
  if (!notice_path.isEmpty()) SendLocalMessage(notice_path, "running\n");
}

}  // namespace kovra::manager
