#include "manager/core/service_control.h"

#include <signal.h>

#include <cerrno>
#include <thread>

#include "manager/core/startup_settings.h"
#include "platform/process_supervision.h"

namespace kovra::manager {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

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

bool IsRunning(int state) { return state == kServiceRunning; }
bool IsEnded(int state) { return state == kServiceStopped || state == kServiceNotInstalled; }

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

int ServiceControl::QueryState() {
  platform::ServiceQuery query;
  if (!manager_ || !manager_->Query(kServiceName, &query).ok()) return kServiceNotInstalled;
  return static_cast<int>(query.state);
}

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
  if (const platform::Status started = manager_->Start(kServiceName); !started.ok()) {
    return ActionFailed(ServiceReason(started.error_number()));
  }
  if (!WaitForState(IsRunning, bound)) return ActionFailed("服务没有在规定时间内进入运行状态");
  return {};
}

platform::Status ServiceControl::Stop(std::chrono::milliseconds bound) {
  if (!manager_) return ActionFailed(ServiceReason(manager_opened_.error_number()));
  const pid_t core = CoreProcessId();
  if (const platform::Status stopped = manager_->Stop(kServiceName); !stopped.ok()) {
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
  if (const platform::Status ran = platform::RunProgram(arguments, {}, &exit, &output); !ran.ok()) {
    return ActionFailed(ProgramReason(arguments.front(), ran.error_number()));
  }
  if (exit.process_status == 0) return {};
  return ActionFailed(ServerExitText(exit.system_code, output));
}

std::string ServiceControl::ReadDescription() {
  std::string description;
  if (!manager_ || !manager_->ReadDescription(kServiceName, &description).ok()) return "";
  return description;
}

std::string ServerExitText(int system_code, const std::string& output) {
  std::string text = "退出代码 " + std::to_string(system_code);
  // The server's own text is English; it writes it to its error log too, which the log page shows.
  if (output.find_first_not_of("\r\n ") != std::string::npos) text += "，详见“日志”页";
  return text;
}

}  // namespace kovra::manager
