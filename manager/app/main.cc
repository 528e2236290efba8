// KovraManager: the windowed administration program of the server.
#include <QApplication>
#include <QDir>

#include "manager/ui/main_window.h"
#include "manager/ui/window_builder.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QDir::setCurrent(QCoreApplication::applicationDirPath());
  kovra::manager::ManagerContext context;
  context.program_folder = QCoreApplication::applicationDirPath();
  context.config_path = context.program_folder + "/Config/Kovra.ini";
  context.dpi_factor = kovra::manager::ScreenDpiFactor();
  kovra::manager::MainWindow window(context);
  window.FillPages();
  window.show();
  return app.exec();
}
