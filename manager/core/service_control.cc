#include "manager/core/service_control.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "manager/core/startup_settings.h"
#include "platform/exit_codes.h"
#include "platform/process_supervision.h"

namespace kovra::manager {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The core reports running as soon as its worker is created; the worker has opened its ports once
// it logs this line. Without a readable error log, a start holds once the service still runs this
// long after it was asked to start (a worker that finds no usable site or port usually ends well
// within it).
constexpr std::string_view kWorkerStartedLine = "[Worker] Initialization Sequence Completed.";
constexpr auto kStartSettle = std::chrono::milliseconds(1000);

// Why a service request failed, in the operator's language: the system's own texts are English here.
std::string ServiceReason(int error_number) {
  switch (error_number) {
    case ENOENT: return "服务未注册";
    case EALREADY: return "服务已经在运行";
    case EACCES:
    case EPERM: return "权限不足";
    case ESRCH: return "找不到服务进程";
    case EIO: return "服务管理器未能完成请求";
    default: return "系统错误代码 " + std::to_string(error_number);
  }
}

std::string ProgramReason(const std::string& program, int error_number) {
  std::string reason = "无法运行服务器程序 " + program + "：";
  switch (error_number) {
    case ENOENT: return reason + "文件不存在";
    case EACCES:
    case EPERM: return reason + "权限不足";
    default: return reason + "系统错误代码 " + std::to_string(error_number);
  }
}

platform::Status ActionFailed(std::string_view reason) { return platform::Status::Failed(0, reason); }

bool IsEnded(int state) { return state == kServiceStopped || state == kServiceNotInstalled; }

// The exit codes that end the service, in the operator's words. The others are reserved and never
// produced; they are told by their number alone.
std::string ExitCodeMeaning(uint32_t service_specific_exit_code) {
  switch (service_specific_exit_code) {
    case platform::kExitNoServer: return "没有可用的站点，或无法打开站点的端口（例如端口已被占用）";
    default: return "";
  }
}

// The size of the file at path, 0 when it cannot be read.
off_t FileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// The first line of what a program printed, without its line end and surrounding blanks.
std::string FirstLine(const std::string& output) {
  const size_t start = output.find_first_not_of("\r\n ");
  if (start == std::string::npos) return "";
  const size_t end = output.find_first_of("\r\n", start);
  std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Whether the error log gained line after it was size_before bytes long (a log emptied meanwhile is
// read whole). *readable tells whether the log could be read at all.
bool ErrorLogGained(const std::string& log_path, off_t size_before, std::string_view line, bool* readable = nullptr) {
  std::ifstream log(log_path, std::ios::binary);
  if (readable != nullptr) *readable = static_cast<bool>(log);
  if (!log) return false;
  if (FileSize(log_path) >= size_before) log.seekg(size_before);
  const std::string added((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return added.find(line) != std::string::npos;
}

}  // namespace

ServiceControl::ServiceControl(std::string program_folder, std::unique_ptr<platform::ServiceManager> manager)
    : program_folder_(std::move(program_folder)), manager_(std::move(manager)) {
  if (manager_) return;
  auto opened = platform::OpenServiceManager();
  if (opened.ok()) {
    manager_ = std::move(opened).value();
  } else {
    manager_opened_ = opened.status();
  }
}

platform::ServiceQuery ServiceControl::QueryService() {
  platform::ServiceQuery query;
  if (!manager_ || !manager_->Query(kServiceName, &query).ok()) return platform::ServiceQuery{};
  return query;
}

int ServiceControl::QueryState() { return static_cast<int>(QueryService().state); }

pid_t ServiceControl::CoreProcessId() {
  platform::ServiceQuery query;
  if (!manager_ || !manager_->Query(kServiceName, &query).ok()) return 0;
  return query.state == platform::ServiceState::kRunning || query.state == platform::ServiceState::kStopPending ||
                 query.state == platform::ServiceState::kStartPending
             ? query.core_process_id
             : 0;
}

bool ServiceControl::WaitForState(bool (*done)(int state), std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done(QueryState())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

platform::Status ServiceControl::Start(std::chrono::milliseconds bound) {
  if (!manager_) return ActionFailed(ServiceReason(manager_opened_.error_number()));
  const int state = QueryState();
  if (state != kServiceStopped) return ActionFailed(ServiceReason(state == kServiceNotInstalled ? ENOENT : EALREADY));
  const std::string log_path = program_folder_ + "/error.log";
  const off_t log_size_before = FileSize(log_path);
  const auto asked = std::chrono::steady_clock::now();
  if (const platform::Status started = manager_->Start(kServiceName); !started.ok()) {
    return ActionFailed(ServiceReason(started.error_number()));
  }
  // A stopped state counts as the service's end once it was seen under way, or when the service
  // reported why it stopped; before that the service manager may not have taken up the start yet.
  bool seen_under_way = false;
  for (;;) {
    const platform::ServiceQuery query = QueryService();
    const auto now = std::chrono::steady_clock::now();
    if (query.state == platform::ServiceState::kStopped) {
      if (seen_under_way || query.win32_exit_code != 0) {
        return ActionFailed(ServiceStopReason(query.win32_exit_code, query.service_specific_exit_code));
      }
    } else if (query.state != platform::ServiceState::kNotInstalled) {
      seen_under_way = true;
    }
    const bool past_bound = now - asked >= bound;
    if (query.state == platform::ServiceState::kRunning) {
      bool log_readable = false;
      if (ErrorLogGained(log_path, log_size_before, kWorkerStartedLine, &log_readable)) return {};
      // Still running at the bound: a worker this slow has not failed either.
      if ((!log_readable && now - asked >= kStartSettle) || past_bound) return {};
    }
    if (past_bound) return ActionFailed("服务没有在规定时间内进入运行状态");
    std::this_thread::sleep_for(kPollInterval);
  }
}

platform::Status ServiceControl::Stop(std::chrono::milliseconds bound) {
  if (!manager_) return ActionFailed(ServiceReason(manager_opened_.error_number()));
  const pid_t core = CoreProcessId();
  if (const platform::Status stopped = manager_->Stop(kServiceName); !stopped.ok()) {
    // Nothing runs: the service is stopped already, which is what was asked.
    if (stopped.error_number() == ESRCH) return {};
    return ActionFailed(ServiceReason(stopped.error_number()));
  }
  if (WaitForState(IsEnded, bound)) return {};
  // Still running: end the core that the service manager named (never a process found by name).
  // The worker dies with its core.
  const pid_t still = CoreProcessId();
  if (still > 0 && still == core && kill(still, SIGKILL) == 0 && WaitForState(IsEnded, bound)) return {};
  return ActionFailed("服务没有在规定时间内停止");
}

platform::Status ServiceControl::RunServerCommand(const std::string& mode_switch) {
  platform::ChildExit exit;
  std::string output;
  const std::vector<std::string> arguments = {program_folder_ + "/Kovra", mode_switch};
  const std::string log_path = program_folder_ + "/error.log";
  const off_t log_size_before = FileSize(log_path);
  if (const platform::Status ran = platform::RunProgram(arguments, {}, &exit, &output); !ran.ok()) {
    return ActionFailed(ProgramReason(arguments.front(), ran.error_number()));
  }
  if (exit.process_status == 0) return {};
  const std::string said = FirstLine(output);
  return ActionFailed(
      ServerExitText(exit.system_code, output, !said.empty() && ErrorLogGained(log_path, log_size_before, said)));
}

std::string ServiceControl::ReadDescription() {
  std::string description;
  if (!manager_ || !manager_->ReadDescription(kServiceName, &description).ok()) return "";
  return description;
}

std::string ServerExitText(int system_code, const std::string& output, bool output_in_error_log) {
  std::string text = "退出代码 " + std::to_string(system_code);
  const std::string said = FirstLine(output);
  if (said.empty()) return text;
  // The server's own text is English; the log page shows it translated where it has a line. A server
  // that could not write its error log (no rights to its folder) leaves the box the only place.
  if (output_in_error_log) return text + "，详见“日志”页";
  return text + "\r\n" + said;
}

std::string ServiceStopReason(uint32_t win32_exit_code, uint32_t service_specific_exit_code) {
  std::string reason = "服务启动后随即停止";
  if (win32_exit_code == platform::kServiceSpecificError) {
    reason += "，退出代码 " + std::to_string(service_specific_exit_code);
    const std::string meaning = ExitCodeMeaning(service_specific_exit_code);
    if (!meaning.empty()) reason += "：" + meaning;
  } else if (win32_exit_code != 0) {
    reason += "，系统错误代码 " + std::to_string(win32_exit_code);
  }
  return reason;
}

}  // namespace kovra::manager
