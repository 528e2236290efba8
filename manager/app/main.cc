// KovraManager: the windowed administration program of the server.
#include <QApplication>
#include <QDir>

#include "manager/ui/elevation_request.h"
#include "manager/ui/main_window.h"
#include "manager/ui/single_instance.h"
#include "manager/ui/toolkit_translation.h"
#include "manager/ui/window_builder.h"
#include "platform/process_paths.h"

int main(int argc, char** argv) {
  using namespace kovra::manager;
  QApplication app(argc, argv);
  LoadToolkitTranslation();
  // The window lives on in the tray when closed; only its menu ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  const QString program_folder = QString::fromStdString(kovra::platform::ExecutableDirectory());
  QDir::setCurrent(program_folder);

  const QString elevated_start_notice = TakeElevatedStartNotice();
  // A later start is handed over from here on, also while this copy still asks for rights.
  SingleInstance instance(program_folder);
  if (instance.HandOverOrListen()) return 0;

  ManagerContext context;
  context.program_folder = program_folder;
  context.config_path = program_folder + "/Config/Kovra.ini";
  context.dpi_factor = ScreenDpiFactor();
  MainWindow window(context);
  // Starts handed over during start-up are not shown: the window shows itself at the end of it, and
  // a copy that asks for rights shows nothing while it asks (the elevated copy may end it).
  if (!window.InitMainWindow()) return 1;
  QObject::connect(&instance, &SingleInstance::showRequested, &window, &MainWindow::ShowMainWindow);
  // An elevated copy tells the copy that asked for rights that it runs, so that copy can end.
  ReportElevatedCopyRunning(elevated_start_notice);
  return app.exec();
}
