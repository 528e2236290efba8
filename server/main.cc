#include <string_view>

#include "platform/program_launcher.h"
#include "server/startup/startup.h"

int main(int argc, char** argv) {
  // The worker's program launcher: a process of its own, before any of the server's start-up.
  if (argc == 2 && std::string_view(argv[1]) == kovra::platform::kProgramLauncherArgument) {
    kovra::platform::RunProgramLauncher(3);
  }
  kovra::RunStartup(argc, argv);
}
