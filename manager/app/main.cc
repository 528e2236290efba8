// KovraManager: the windowed administration program of the server.
#include <QApplication>
#include <QDir>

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

  SingleInstance instance("KovraManager");
  if (instance.HandOverToRunningInstance()) return 0;

  ManagerContext context;
  context.program_folder = program_folder;
  context.config_path = program_folder + "/Config/Kovra.ini";
  context.dpi_factor = ScreenDpiFactor();
  MainWindow window(context);
  QObject::connect(&instance, &SingleInstance::showRequested, &window, &MainWindow::ShowMainWindow);
  if (!window.InitMainWindow()) return 1;
  return app.exec();
}
