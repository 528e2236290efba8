#include "server/startup/startup.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "platform/exit_codes.h"
#include "platform/os_error.h"
#include "platform/process_paths.h"
#include "platform/text_rules.h"
#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/service/service.h"
#include "server/worker/worker_context.h"
#include "server/worker/worker_startup.h"

namespace kovra {
namespace {

// Searched in this order; the first one found anywhere decides the mode.
constexpr std::string_view kModeSwitches[] = {"/?", "/v", "/service", "/worker", "/install", "/remove"};

// The switch search works on a copy of at most 511 bytes; longer arguments are not searched at all,
// so they give no mode and the usage text.
constexpr size_t kCommandLineLimit = 512;

constexpr char kUsageTemplate[] =
    "%s\r\n%c\r\n\r\n\tUsage:  %f [options]\r\n\r\n"
    "\t\t/?\t\t\tShow this screen.\r\n"
    "\t\t/install\t\tInstall %n as a service.\r\n"
    "\t\t/remove\t\t\tRemove %n service.\r\n"
    "\t\t/v\t\t\tShow %n version.\r\n";
constexpr char kBuildLineTemplate[] = "Build: 170522-2206 (with %s)";
// The one line whose wording is ours: it names the two switches the switch list leaves out.
constexpr char kAboutLine[] = "Also: /service runs the core as the service does; /worker runs one worker in the foreground.";
constexpr char kProductName[] = "Kovra";

constexpr char kCoreTag[] = "[ Core ] ";
constexpr char kGranularityFatalText[] = "[ Core ] Fatal Error: Unable to get system allocation granularity.";

// Byte for byte, no line end added.
void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

[[noreturn]] void PrintAndExit(std::string_view text, int exit_code) {
  Print(text);
  platform::ExitProcess(exit_code);
}

// "/install" and "/remove": the result text on standard output, a failure also in the error log.
[[noreturn]] void RunServiceCommand(platform::Status (*command)(), const char* success_text,
                                    const char* failure_text, int failure_exit_code) {
  const platform::Status status = command();
  if (status.ok()) PrintAndExit(success_text, platform::kExitSuccess);
  const std::string text = failure_text + platform::OsErrorText(status.error_number()) + "\r\n";
  Print(text);
  WriteErrorLog(text);
  platform::ExitProcess(failure_exit_code);
}

[[noreturn]] void RunWorkerMode(ServerSettings settings, HostInfo serving) {
  // A client that goes away mid-send must not end the worker.
  std::signal(SIGPIPE, SIG_IGN);
  WorkerContext worker;  // lives as long as the process: this function never returns
  worker.settings = std::move(settings);
  worker.serving = std::move(serving);
  RunWorker(worker);
  // The network threads serve from here on; the worker ends only through an exit code or a kill.
  for (;;) ::pause();
}

[[noreturn]] void ActOnModeSwitch(const std::string& mode, ServerSettings settings, HostInfo serving) {
  if (mode == "/install")
    RunServiceCommand(InstallService, "Service installed.", "[ Core ] Unable to install service. ",
                      platform::kExitInstallFailed);
  if (mode == "/remove")
    RunServiceCommand(RemoveService, "Service removed.", "[ Core ] Unable to remove service. ",
                      platform::kExitRemoveFailed);
  if (mode == "/service") {
    WriteErrorLog(std::string(kCoreTag) + kIdentityText);
    RunServiceDispatcher();
    platform::ExitProcess(platform::kExitSuccess);
  }
  if (mode == "/worker") RunWorkerMode(std::move(settings), std::move(serving));
  if (mode == "/v") PrintAndExit(kIdentityText, platform::kExitSuccess);
  PrintAndExit(PrintUsage(g_process.executable_file_name), platform::kExitSuccess);
}

}  // namespace

void RunStartup(int argc, char** argv) {
  g_process.executable_directory = platform::ExecutableDirectory();
  g_process.executable_file_name = platform::ExecutableFileName();
  const std::string& directory = g_process.executable_directory;
  // The server's own paths are absolute, so start-up goes on when the change of directory fails.
  [[maybe_unused]] const int changed = ::chdir(directory.empty() ? "/" : directory.c_str());

  const std::string mode = FindModeSwitch(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) PrintAndExit(kGranularityFatalText, platform::kExitNoAllocationGranularity);
  g_process.allocation_granularity = page_size;

  ServerSettings settings = ReadCoreSettings(directory);
  OpenErrorLog(directory + "/error.log");
  HostInfo serving = ReadServingSettings(directory, settings);
  if (mode != "/worker") ReleaseSettingsFile(settings);  // the worker reads more of it as it starts

  ActOnModeSwitch(mode, std::move(settings), std::move(serving));
}

std::string FindModeSwitch(const std::vector<std::string>& arguments) {
  std::string command_line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) command_line += ' ';
    command_line += arguments[i];
    if (command_line.size() >= kCommandLineLimit) return "";
  }
  for (std::string_view mode : kModeSwitches) {
    if (platform::FindIgnoreAsciiCase(command_line, mode) != std::string_view::npos) return std::string(mode);
  }
  return "";
}

std::string PrintUsage(const std::string& executable_file_name) {
  std::string build_lines = kBuildLineTemplate;
  platform::ReplaceAll(build_lines, "%s", OpenSSL_version(OPENSSL_VERSION));
  build_lines.append("\r\n").append(kAboutLine);

  std::string usage = kUsageTemplate;
  platform::ReplaceAll(usage, "%s", kIdentityText);
  platform::ReplaceAll(usage, "%c", build_lines);
  platform::ReplaceAll(usage, "%f", executable_file_name);
  platform::ReplaceAll(usage, "%n", kProductName);
  return usage;
}

}  // namespace kovra
