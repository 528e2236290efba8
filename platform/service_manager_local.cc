// The local back end, the choice of back end, and the running service's side.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_contents.h"
#include "platform/process_account.h"
#include "platform/process_supervision.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

namespace kovra::platform {
namespace {

// Each service keeps its files in the state directory under its own name plus one of these
// suffixes, so service "web" gets directory_ + "/web.service", "/web.lock" and "/web.status" (see
// PathOf).
constexpr char kRecordSuffix[] = ".service";
constexpr char kLockSuffix[] = ".lock";
constexpr char kStatusSuffix[] = ".status";

// An unset variable and an empty one both give "", so callers treat them alike when they fall back
// to a default.
std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The name becomes a file name in the state directory. A slash would leave the directory, "." or
// ".." would name the directory itself or its parent, and a line break would split the record's
// "name=" line.
bool IsValidServiceName(const std::string& name) {
  return !name.empty() && name.find_first_of("/\r\n") == std::string::npos && name != "." && name != "..";
}

bool HoldsLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Creates path and its missing parents.
Status MakeDirectories(const std::string& path) {
  // Stops at each '/' after the first character and at the end of the string, and creates each
  // prefix in turn. For "/var/lib/kovra" that creates "/var", then "/var/lib", then
  // "/var/lib/kovra".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    // EEXIST is passed over, so folders that already exist do not stop the walk. Whatever already
    // holds the full name is checked only below, when it is opened as a directory.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return Status::FromErrno("create folder " + prefix);
  }
  // O_DIRECTORY and O_NOFOLLOW require the last component to be a real directory and not a
  // symbolic link. fstat then describes the very folder that was opened.
  const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!folder.valid() || ::fstat(folder.get(), &status) != 0) return Status::FromErrno("create folder " + path);
  // Root writes the service's record, lock and status there: no other account may put a name in it.
  if (::geteuid() == 0 && UnprivilegedAccountMayWrite(status)) {
    return Status::Failed(EPERM, "use the folder " + path + ", which another account than root may write");
  }
  return Status();
}

// "key=value" lines; a missing or unreadable file gives an empty map.
std::map<std::string, std::string> ReadKeyValueFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::string content;
  if (!ReadFileContents(path, content).ok()) return values;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    const size_t equals = line.find('=');
    // Splits at the first '=', so a value may itself contain '='. Lines without '=' are skipped.
    // emplace keeps the first of two lines with the same key.
    if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
    start = end + 1;
  }
  return values;
}

uint32_t ReadNumber(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  // A missing key reads as 0. strtoul takes only the leading digits, so a value without digits is
  // 0 as well.
  if (found == values.end()) return 0;
  return static_cast<uint32_t>(std::strtoul(found->second.c_str(), nullptr, 10));
}

// The process holding the service's lock, or 0 when none does.
pid_t LockHolder(const std::string& lock_path) {
  // Opened read-only because F_GETLK only reports on the lock and needs no write access.
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock probe {};
  // Probing with a write lock reports a lock of any kind held by another process. l_pid then names
  // that process.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool probed = ::fcntl(fd, F_GETLK, &probe) == 0;
  // Closing drops this process's own record locks on the file: the process holding the lock never
  // probes it.
  ::close(fd);
  return probed && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

// Signals the lock's holder. (The C library's pidfd header lacks C linkage for C++, hence syscall.)
// The process is pinned by a pidfd and the lock looked at again, so a
// process id that was reused meanwhile is never signalled.
Status SignalLockHolder(const std::string& lock_path, int signal_number) {
  const pid_t holder = LockHolder(lock_path);
  if (holder <= 0) return Status::Failed(ESRCH, "signal the holder of " + lock_path);
  // The pidfd refers to the process seen in the first probe, even if its id is later given to
  // another process.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, holder, 0)));
  if (!pidfd.valid()) {
    // Only a kernel without pidfd_open (ENOSYS) falls back to kill, which has no second lock
    // check. Any other error fails the call.
    if (errno != ENOSYS || ::kill(holder, signal_number) != 0) {
      return Status::FromErrno("signal the holder of " + lock_path);
    }
    return Status();
  }
  // If the lock now has another holder, or none, the pinned process is not signalled.
  if (LockHolder(lock_path) != holder) return Status::Failed(ESRCH, "signal the holder of " + lock_path);
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal_number, nullptr, 0) != 0) {
    return Status::FromErrno("signal the holder of " + lock_path);
  }
  return Status();
}

// core_pid is the reporting process, which is the one holding the lock. Query compares it with the
// lock's holder to tell whether the file came from the instance that runs now.
std::string StatusFileText(const ServiceStatus& status) {
  return "state=" + std::to_string(static_cast<uint32_t>(status.current_state)) + "\n" +
         "win32_exit_code=" + std::to_string(status.win32_exit_code) + "\n" +
         "service_specific_exit_code=" + std::to_string(status.service_specific_exit_code) + "\n" +
         "core_pid=" + std::to_string(::getpid()) + "\n" +
         "worker_pid=" + std::to_string(status.worker_process_id) + "\n";
}

class LocalServiceManager final : public ServiceManager {
 public:
  // The directory is not created here. Install creates it, and the other methods simply find no
  // record while it is missing.
  explicit LocalServiceManager(std::string state_directory) : directory_(std::move(state_directory)) {}

  Status Install(const ServiceRecord& record) override {
    // Each field becomes one line of the record file, so a line break would add further keys. The
    // name also becomes a file name.
    if (!IsValidServiceName(record.name) || HoldsLineBreak(record.display_name) ||
        HoldsLineBreak(record.description) || HoldsLineBreak(record.executable) ||
        HoldsLineBreak(record.working_directory) || record.executable.empty()) {
      return Status::Failed(EINVAL, "install service " + record.name);
    }
    if (Status made = MakeDirectories(directory_); !made.ok()) return made;
    // start_type is always written as automatic. No method of this class reads it back.
    const std::string text = "name=" + record.name + "\n" + "display_name=" + record.display_name + "\n" +
                             "description=" + record.description + "\n" + "executable=" + record.executable +
                             "\n" + "working_directory=" + record.working_directory + "\n" +
                             "start_type=automatic\n";
    return CreateFileWithContents(PathOf(record.name, kRecordSuffix), text);
  }

  Status Remove(const std::string& name) override {
    if (Status installed = CheckInstalled(name); !installed.ok()) return installed;
    // The record is removed whether or not a running instance could be signalled, for example when
    // none runs and the signal fails with ESRCH.
    IgnoreFailure(SignalLockHolder(PathOf(name, kLockSuffix), SIGTERM));  // "whatever the answer"
    if (::unlink(PathOf(name, kRecordSuffix).c_str()) != 0) {
      return Status::FromErrno("remove " + PathOf(name, kRecordSuffix));
    }
    return Status();
  }

  Status Start(const std::string& name) override {
    if (Status installed = CheckInstalled(name); !installed.ok()) return installed;
    const std::string lock_path = PathOf(name, kLockSuffix);
    // A lock holder means an instance already runs. A second instance would fail to take the lock
    // in RunServiceControlDispatcher.
    if (LockHolder(lock_path) != 0) return Status::Failed(EALREADY, "start service " + name);
    const auto record = ReadKeyValueFile(PathOf(name, kRecordSuffix));
    const std::string status_path = PathOf(name, kStatusSuffix);
    // A snapshot of the status file. It lets the loop below notice a new report even when the
    // instance has already dropped its lock again.
    const auto status_before = ReadKeyValueFile(status_path);
    ChildOptions options;
    options.new_session = true;
    // Keys missing from the record give empty strings, which are passed on unchanged.
    options.working_directory = record.count("working_directory") ? record.at("working_directory") : "";
    // Points the child at this back end and this directory, so its own LocalServiceStateDirectory
    // and OpenServiceManager resolve to the same files.
    options.environment = {"KOVRA_SERVICE_BACKEND=local", "KOVRA_SERVICE_STATE_DIR=" + directory_};
    const std::string executable = record.count("executable") ? record.at("executable") : "";
    if (Status started = StartDetachedProcess({executable, "/service"}, options); !started.ok()) return started;
    // Like the control manager, return once the service process has taken over (holds its lock, or
    // already reported), so that an immediate query does not read "stopped".
    for (int attempt = 0; attempt < 500; ++attempt) {
      // The whole map is compared, so any change counts as a report, including a status file that
      // appears where there was none.
      if (LockHolder(lock_path) != 0 || ReadKeyValueFile(status_path) != status_before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Status();
  }

  Status Stop(const std::string& name) override {
    if (Status installed = CheckInstalled(name); !installed.ok()) return installed;
    // Only sends SIGTERM and does not wait for the service to end. When nothing holds the lock the
    // result is ESRCH.
    return SignalLockHolder(PathOf(name, kLockSuffix), SIGTERM);
  }

  Status Query(const std::string& name, ServiceQuery* query) override {
    *query = ServiceQuery{};
    if (Status installed = CheckInstalled(name); !installed.ok()) {
      // A missing record is not an error here. The result is success with the default query, while
      // a bad name still fails with EINVAL.
      return installed.error_number() == ENOENT ? Status() : installed;
    }
    const pid_t holder = LockHolder(PathOf(name, kLockSuffix));
    const auto status = ReadKeyValueFile(PathOf(name, kStatusSuffix));
    const auto reported_state = static_cast<ServiceState>(ReadNumber(status, "state"));
    // The status file may be left over from an earlier run. Its contents count only when core_pid
    // equals the current lock holder.
    const bool reported_by_holder = holder != 0 && static_cast<pid_t>(ReadNumber(status, "core_pid")) == holder;
    if (holder == 0) {
      // No process holds the lock: whatever the file says, nothing runs. Exit codes are kept only from
      // a stop the service itself reported.
      query->state = ServiceState::kStopped;
      if (reported_state == ServiceState::kStopped) {
        query->win32_exit_code = ReadNumber(status, "win32_exit_code");
        query->service_specific_exit_code = ReadNumber(status, "service_specific_exit_code");
      }
      return Status();
    }
    query->core_process_id = holder;
    // A holder that has not reported yet, or a reported state outside kStopped..kRunning in the
    // enum's order, reads as start pending.
    if (!reported_by_holder || reported_state < ServiceState::kStopped || reported_state > ServiceState::kRunning) {
      query->state = ServiceState::kStartPending;
      return Status();
    }
    query->state = reported_state;
    query->win32_exit_code = ReadNumber(status, "win32_exit_code");
    query->service_specific_exit_code = ReadNumber(status, "service_specific_exit_code");
    query->worker_process_id = static_cast<pid_t>(ReadNumber(status, "worker_pid"));
    return Status();
  }

  Status ReadDescription(const std::string& name, std::string* description) override {
    if (Status installed = CheckInstalled(name); !installed.ok()) return installed;
    const auto record = ReadKeyValueFile(PathOf(name, kRecordSuffix));
    *description = record.count("description") ? record.at("description") : "";
    return Status();
  }

 private:
  // The name is expected to have passed IsValidServiceName already, as CheckInstalled ensures.
  std::string PathOf(const std::string& name, const char* suffix) const { return directory_ + "/" + name + suffix; }

  // Failed with ENOENT (or EINVAL for a bad name) when the service has no record.
  Status CheckInstalled(const std::string& name) const {
    if (!IsValidServiceName(name)) return Status::Failed(EINVAL, "service " + name);
    // F_OK checks only that the record exists, not that it is readable.
    if (::access(PathOf(name, kRecordSuffix).c_str(), F_OK) != 0) return Status::Failed(ENOENT, "service " + name);
    return Status();
  }

  std::string directory_;
};

// ---- The running side ----

// One dispatcher per process, as the control manager allows.
struct Dispatcher {
  std::mutex mutex;
  std::condition_variable changed;
  // True only while RunServiceControlDispatcher runs. RegisterServiceControlHandler and
  // SetServiceStatus refuse to act otherwise.
  bool active = false;
  std::string service_name;
  ServiceControlHandler handler = nullptr;
  // Set by service_main's thread when it returns. It ends the dispatcher's first wait even if no
  // handler was ever registered.
  bool main_returned = false;
  // Set by a kStopped report. It ends the dispatch loop; controls that arrive afterwards are
  // drained and dropped.
  bool stopped_reported = false;
  // An eventfd that the dispatcher polls alongside the signalfd. Writing to it interrupts the
  // poll.
  int wake_fd = -1;
  std::string status_path;
  // Taken once from NOTIFY_SOCKET when the dispatcher starts.
  std::string notify_socket;
};

// Every field is read and written under its mutex.
Dispatcher g_dispatcher;

}  // namespace

struct ServiceStatusTarget {};

namespace {

// The address of this object is the only handle SetServiceStatus accepts.
ServiceStatusTarget g_status_target;

// The readiness protocol of systemd: one datagram of "KEY=value" lines to $NOTIFY_SOCKET.
void NotifySystemd(const std::string& socket_path, const std::string& message) {
  if (socket_path.empty()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep room for a terminating NUL. A longer path drops the message silently.
  if (socket_path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // The length counts exactly the path's bytes. For an abstract name the leading '@' is
  // overwritten with NUL and the length stays the same.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  if (socket_path[0] == '@') {
    address.sun_path[0] = '\0';  // abstract name
  } else if (socket_path[0] != '/') {
    return;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  ::close(fd);
}

std::string SystemdStatusMessage(const ServiceStatus& status) {
  switch (status.current_state) {
    case ServiceState::kRunning:
      return "READY=1\nSTATUS=Running, worker " + std::to_string(status.worker_process_id);
    case ServiceState::kStopPending:
      return "STOPPING=1\nSTATUS=Stopping";
    case ServiceState::kStopped:
      // Only a stop with kServiceSpecificError puts the service's own exit code into the status
      // text.
      if (status.win32_exit_code == kServiceSpecificError)
        return "STOPPING=1\nSTATUS=Stopped, service-specific error " + std::to_string(status.service_specific_exit_code);
      return "STOPPING=1\nSTATUS=Stopped";
    default:
      // Covers start pending and every other state that has no case above.
      return "STATUS=Starting";
  }
}

// Maps the signals the dispatcher blocks onto controls. 0 means none, and the dispatch loop skips
// it.
uint32_t ControlOfSignal(uint32_t signal_number) {
  switch (signal_number) {
    case SIGTERM:
    case SIGINT:
      return kServiceControlStop;
    case SIGUSR1:
      return kServiceControlInterrogate;
    default:
      return 0;
  }
}

// Adds 1 to the eventfd counter so that a poll on it returns. The write's result is not needed,
// because a counter that is already nonzero wakes the poll too.
void Wake(int fd) {
  const uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

}  // namespace

// Tries, in order: the explicit variable, a fixed folder for root, XDG_STATE_HOME, HOME, and
// finally /tmp with the user id, so uid 1000 without HOME gets "/tmp/kovra-1000".
std::string LocalServiceStateDirectory() {
  const std::string configured = EnvironmentText("KOVRA_SERVICE_STATE_DIR");
  if (!configured.empty()) return configured;
  if (::geteuid() == 0) return "/var/lib/kovra";
  const std::string state_home = EnvironmentText("XDG_STATE_HOME");
  if (!state_home.empty()) return state_home + "/kovra";
  const std::string home = EnvironmentText("HOME");
  if (!home.empty()) return home + "/.local/state/kovra";
  return "/tmp/kovra-" + std::to_string(::geteuid());
}

std::unique_ptr<ServiceManager> OpenLocalServiceManager(const std::string& state_directory) {
  return std::make_unique<LocalServiceManager>(state_directory);
}

StatusOr<std::unique_ptr<ServiceManager>> OpenServiceManager() {
  const std::string backend = EnvironmentText("KOVRA_SERVICE_BACKEND");
  bool systemd = false;
  // "systemd" or "local" force a back end, an empty value picks systemd only when
  // /run/systemd/system exists, and any other value is EINVAL.
  if (backend == "systemd") {
    systemd = true;
  } else if (backend.empty()) {
    systemd = ::access("/run/systemd/system", F_OK) == 0;
  } else if (backend != "local") {
    return Status::Failed(EINVAL, "open the service manager");
  }
  if (!systemd) return OpenLocalServiceManager(LocalServiceStateDirectory());
  std::string unit_directory = EnvironmentText("KOVRA_SYSTEMD_UNIT_DIR");
  if (unit_directory.empty()) unit_directory = "/etc/systemd/system";
  std::string systemctl = EnvironmentText("KOVRA_SYSTEMCTL");
  if (systemctl.empty()) systemctl = "systemctl";
  return OpenSystemdServiceManager(unit_directory, systemctl);
}

Status RunServiceControlDispatcher(const std::string& service_name, const std::function<void()>& service_main) {
  if (!IsValidServiceName(service_name)) return Status::Failed(EINVAL, "run service " + service_name);
  const std::string directory = LocalServiceStateDirectory();
  if (Status made = MakeDirectories(directory); !made.ok()) return made;
  const std::string lock_path = directory + "/" + service_name + kLockSuffix;
  // O_NOFOLLOW keeps the lock from being taken through a symbolic link placed at its name.
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!lock_fd.valid()) return Status::FromErrno("open " + lock_path);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_SETLK does not wait. EACCES or EAGAIN mean another process holds the lock, reported as
  // EALREADY. The lock stays held until lock_fd is reset at the end, so LockHolder in other
  // processes sees this process.
  if (::fcntl(lock_fd.get(), F_SETLK, &lock) != 0) {
    const int error_number = errno;
    return Status::Failed(error_number == EACCES || error_number == EAGAIN ? EALREADY : error_number,
                          "lock " + lock_path);
  }

  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  sigaddset(&controls, SIGUSR1);
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &controls, &previous_mask);
  // Non-blocking, so the read loops below end once the queue is empty.
  const int signal_fd = ::signalfd(-1, &controls, SFD_CLOEXEC | SFD_NONBLOCK);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On this early return lock_fd's destructor releases the lock.
  if (signal_fd < 0 || wake_fd < 0) {
    const Status failed = Status::FromErrno("wait for service controls");
    if (signal_fd >= 0) ::close(signal_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return failed;
  }

  {
    std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
    g_dispatcher.active = true;
    g_dispatcher.service_name = service_name;
    g_dispatcher.handler = nullptr;
    g_dispatcher.main_returned = false;
    g_dispatcher.stopped_reported = false;
    g_dispatcher.wake_fd = wake_fd;
    g_dispatcher.status_path = directory + "/" + service_name + kStatusSuffix;
    g_dispatcher.notify_socket = EnvironmentText("NOTIFY_SOCKET");
  }

  // service_main is captured by reference and stays valid because the thread is joined before this
  // function returns.
  std::thread main_thread([&service_main] {
    service_main();
    std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
    g_dispatcher.main_returned = true;
    Wake(g_dispatcher.wake_fd);
    g_dispatcher.changed.notify_all();
  });

  // Controls that arrive before the handler exists stay pending in the signal queue.
  {
    std::unique_lock<std::mutex> guard(g_dispatcher.mutex);
    // Waits until service_main registers its handler or returns without one.
    g_dispatcher.changed.wait(guard, [] { return g_dispatcher.handler != nullptr || g_dispatcher.main_returned; });
  }

  while (true) {
    ServiceControlHandler handler;
    {
      std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
      // Ends the loop once a stop has been reported, or when no handler exists because
      // service_main returned without registering one.
      if (g_dispatcher.stopped_reported || g_dispatcher.handler == nullptr) break;
      handler = g_dispatcher.handler;
    }
    pollfd waits[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Poll errors such as EINTR just lead to another try.
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents & POLLIN) {
      uint64_t count;
      // Reading resets the eventfd counter so that the next poll blocks again.
      ssize_t ignored = ::read(wake_fd, &count, sizeof count);
      (void)ignored;
    }
    signalfd_siginfo info{};
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const uint32_t control = ControlOfSignal(info.ssi_signo);
      // The handler runs without the mutex held, so it can call SetServiceStatus, which takes the
      // mutex.
      if (control != 0) handler(control);
      std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
      // Stops taking controls right after a stop has been reported.
      if (g_dispatcher.stopped_reported) break;
    }
  }

  // Joined before the shared state is cleared, so service_main's thread never sees active turn
  // false while it runs.
  main_thread.join();
  {
    std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
    g_dispatcher.active = false;
    g_dispatcher.handler = nullptr;
    g_dispatcher.wake_fd = -1;
  }
  // Controls that came too late are dropped, not left to kill the process once unblocked.
  signalfd_siginfo info{};
  // Ends when the non-blocking read finds the queue empty.
  while (::read(signal_fd, &info, sizeof info) > 0) {
  }
  ::close(signal_fd);
  ::close(wake_fd);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  lock_fd.reset();  // releases the lock: the service no longer runs
  return Status();
}

StatusOr<ServiceStatusHandle> RegisterServiceControlHandler(const std::string& service_name,
                                                            ServiceControlHandler handler) {
  std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
  // Succeeds only while a dispatcher for the same name runs. A second call replaces the handler.
  if (!g_dispatcher.active || g_dispatcher.service_name != service_name || handler == nullptr) {
    return Status::Failed(ESRCH, "register the control handler of " + service_name);
  }
  g_dispatcher.handler = handler;
  // Wakes the dispatcher's first wait for a handler.
  g_dispatcher.changed.notify_all();
  return ServiceStatusHandle{&g_status_target};
}

Status SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  std::lock_guard<std::mutex> guard(g_dispatcher.mutex);
  if (handle != &g_status_target || !g_dispatcher.active) return Status::Failed(EINVAL, "report service status");
  // The file is written first and systemd is notified even if that write failed. The result
  // returned is the write's.
  Status recorded = ReplaceFileContents(g_dispatcher.status_path, StatusFileText(status));
  NotifySystemd(g_dispatcher.notify_socket, SystemdStatusMessage(status));
  // A stopped report ends the dispatch loop, and the wake makes the loop notice it even when no
  // signal is pending.
  if (status.current_state == ServiceState::kStopped) {
    g_dispatcher.stopped_reported = true;
    Wake(g_dispatcher.wake_fd);
  }
  return recorded;
}

}  // namespace kovra::platform
