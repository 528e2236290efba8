// KovraManager: the windowed administration program of the server.
#include <QApplication>
#include <QDir>

#include "manager/core/elevation.h"
#include "manager/ui/elevation_request.h"
#include "manager/ui/main_window.h"
#include "manager/ui/single_instance.h"
#include "manager/ui/window_builder.h"
#include "platform/process_paths.h"

int main(int argc, char** argv) {
  using namespace kovra::manager;
  QApplication app(argc, argv);
  // The window lives on in the tray when closed; only its menu ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  const QString program_folder = QString::fromStdString(kovra::platform::ExecutableDirectory());
  QDir::setCurrent(program_folder);

  const QString elevated_start_notice = TakeElevatedStartNotice();
  SingleInstance instance(program_folder);
  if (instance.HandOverToRunningInstance()) return 0;
  // A copy without rights answers later starts only once it stays (in limited mode): while it asks
  // for rights it has no window to show, and it may end as soon as the elevated copy runs.
  const bool asks_for_rights = !IsProcessElevated();
  if (!asks_for_rights) instance.ListenForLaterStarts();

  ManagerContext context;
  context.program_folder = program_folder;
  context.config_path = program_folder + "/Config/Kovra.ini";
  context.dpi_factor = ScreenDpiFactor();
  MainWindow window(context);
  QObject::connect(&instance, &SingleInstance::showRequested, &window, &MainWindow::ShowMainWindow);
  if (!window.InitMainWindow()) return 1;
  if (asks_for_rights) instance.ListenForLaterStarts();
  // An elevated copy tells the copy that asked for rights that it runs, so that copy can end.
  ReportElevatedCopyRunning(elevated_start_notice);
  return app.exec();
}
