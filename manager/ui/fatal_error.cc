/*
 * Routes Qt fatal messages to an error box showing the system text for errno, then ends the
 * process with _exit(1). Other message types pass to the handler that was installed before.
 * InstallFatalRuntimeErrorHandler installs the hook only once, and repeat calls do nothing.
 */
#include "manager/ui/fatal_error.h"

#include <unistd.h>

#include <QtGlobal>
#include <cerrno>

#include "manager/ui/message_box.h"
#include "platform/os_error.h"

namespace kovra::manager {
namespace {

QtMessageHandler g_previous_handler = nullptr;

void OnFatalRuntimeError(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_previous_handler) g_previous_handler(type, context, message);
    return;
  }
  // errno is saved first, before any call that could overwrite it.
  const int error_number = errno;
  ShowFatalOsErrorBox(error_number);
  _exit(1);
}

}  // namespace

QString GetLastOsErrorText(int error_number) { return QString::fromStdString(platform::OsErrorText(error_number)); }

void ShowFatalOsErrorBox(int error_number) {
  ShowMessage(GetLastOsErrorText(error_number), MB_ICONERROR, "柯瓦网站服务器 - OS Error : ");
}

void InstallFatalRuntimeErrorHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_previous_handler = qInstallMessageHandler(OnFatalRuntimeError);
}

}  // namespace kovra::manager
