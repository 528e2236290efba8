// The launcher process itself: one thread polling the worker's socket, the programs' channels and a
// signalfd for SIGCHLD and the worker's end. The worker may be compromised, so every message is
// checked (its size, its texts, the number and kind of descriptors) and one that fails is refused
// without ending the launcher; nothing in a message chooses an account, a user id or a file the
// launcher opens. Programs are signalled only while they are unreaped children of the launcher, so a
// process id taken again by another process is never signalled; for the same reason what is left of
// a program's process group is killed when the program ends, before it is reaped.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process_account.h"
#include "platform/program_launcher.h"
#include "platform/program_launcher_protocol.h"

namespace kovra::platform {
namespace {

namespace protocol = launcher_protocol;

// What ends the launcher besides the close of the worker's socket: the worker's end.
constexpr int kWorkerEndSignal = SIGTERM;

struct Program {
  UniqueFd channel;  // empty once the worker closed it or released the program
  bool released = false;
};

// A start message taken apart; the strings point into the received packet.
struct StartRequest {
  const char* path = nullptr;
  const char* working_directory = nullptr;
  std::vector<char*> arguments;    // ended by nullptr
  std::vector<char*> environment;  // ended by nullptr
};

bool IsSeqpacketSocket(int descriptor) {
  int type = 0;
  int domain = 0;
  socklen_t size = sizeof type;
  if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return false;
  size = sizeof domain;
  return getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

// Writes without ever blocking the launcher: a worker that does not read its channel loses it.
bool SendReport(int channel, protocol::Kind kind, int32_t value) {
  const protocol::Report report{kind, value};
  ssize_t sent;
  while ((sent = send(channel, &report, sizeof report, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(sizeof report);
}

// The texts of a start, or nullopt when they are not exactly what the header announces: absolute
// path, absolute or empty folder, at least one argument, every text ended by NUL.
std::optional<StartRequest> ParseStart(char* packet, size_t size) {
  if (size < sizeof(protocol::StartHeader)) return std::nullopt;
  protocol::StartHeader header;
  std::memcpy(&header, packet, sizeof header);
  if (header.kind != protocol::Kind::kStart || header.text_size != size - sizeof header ||
      header.text_size > protocol::kLargestStartText || header.argument_count == 0) {
    return std::nullopt;
  }
  char* text = packet + sizeof header;
  char* const end = text + header.text_size;
  const uint64_t count = 2 + uint64_t{header.argument_count} + header.environment_count;
  if (count > header.text_size) return std::nullopt;  // every text takes at least its NUL
  std::vector<char*> texts;
  texts.reserve(static_cast<size_t>(count));
  while (text < end) {
    char* nul = static_cast<char*>(std::memchr(text, '\0', static_cast<size_t>(end - text)));
    if (nul == nullptr) return std::nullopt;
    texts.push_back(text);
    text = nul + 1;
  }
  if (texts.size() != count) return std::nullopt;
  StartRequest request;
  request.path = texts[0];
  request.working_directory = texts[1];
  if (request.path[0] != '/' || (request.working_directory[0] != '\0' && request.working_directory[0] != '/')) {
    return std::nullopt;
  }
  request.arguments.assign(texts.begin() + 2, texts.begin() + 2 + header.argument_count);
  request.arguments.push_back(nullptr);
  request.environment.assign(texts.begin() + 2 + header.argument_count, texts.end());
  request.environment.push_back(nullptr);
  return request;
}

// Everything the child needs, prepared by the launcher: the child shares its memory and stack of
// data until it executes the program.
struct ChildPlan {
  const char* path;
  char* const* arguments;
  char* const* environment;
  const char* working_directory;  // nullptr: keep "/"
  int standard_descriptors[3];
  uid_t user_id;
  gid_t group_id;
  const gid_t* groups;
  size_t group_count;
  pid_t launcher;
  long open_max;
  sigset_t no_signals;
  struct sigaction default_action;
  // Written by the child when it ends before the exec; read once the child has left.
  int error;
};

// The child runs uninstrumented: it must not touch the sanitizers' state, which it shares with the
// launcher, nor the shadow of a stack that is not a thread's.
#define KOVRA_LAUNCHER_CHILD __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] KOVRA_LAUNCHER_CHILD void FailChild(ChildPlan& plan, int error_number) {
  plan.error = error_number != 0 ? error_number : ECHILD;
  _exit(127);
}

// The child, with every signal blocked; never returns. Bare system calls for the credentials: the C
// library's wrappers keep state of their own, which the child shares with the launcher.
KOVRA_LAUNCHER_CHILD int RunChild(void* argument) {
  ChildPlan& plan = *static_cast<ChildPlan*>(argument);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &plan.default_action, nullptr);
  }
  setpgid(0, 0);
  for (int target = 0; target < 3; ++target) {
    if (dup2(plan.standard_descriptors[target], target) < 0) FailChild(plan, errno);
  }
  if (syscall(SYS_setgroups, plan.group_count, plan.groups) != 0 ||
      syscall(SYS_setresgid, plan.group_id, plan.group_id, plan.group_id) != 0 ||
      syscall(SYS_setresuid, plan.user_id, plan.user_id, plan.user_id) != 0) {
    FailChild(plan, errno);
  }
  // Fail closed: the program never runs with anything of root's left.
  uid_t users[3];
  gid_t groups[3];
  if (getresuid(&users[0], &users[1], &users[2]) != 0 || getresgid(&groups[0], &groups[1], &groups[2]) != 0) {
    FailChild(plan, errno);
  }
  for (int index = 0; index < 3; ++index) {
    if (users[index] != plan.user_id || groups[index] != plan.group_id) FailChild(plan, EPERM);
  }
  if (syscall(SYS_setuid, 0) == 0 || syscall(SYS_setresuid, -1, 0, -1) == 0) FailChild(plan, EPERM);
  // After the drop, which clears it; the check catches a launcher that ended before it was armed.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(plan, errno);
  if (getppid() != plan.launcher) FailChild(plan, ECHILD);
  if (plan.working_directory != nullptr && chdir(plan.working_directory) != 0) FailChild(plan, errno);
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long descriptor = 3; descriptor < plan.open_max; ++descriptor) {
      fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
    }
  }
  sigprocmask(SIG_SETMASK, &plan.no_signals, nullptr);
  execve(plan.path, plan.arguments, plan.environment);
  FailChild(plan, errno);
}

class Launcher {
 public:
  Launcher(int worker_socket, Account account, int signals)
      : worker_socket_(worker_socket), account_(std::move(account)), signals_(signals),
        packet_(new char[protocol::kLargestStart + 1]) {}

  // Serves until the worker ends.
  void Run() {
    for (;;) {
      std::vector<pollfd> watched;
      watched.push_back({worker_socket_, POLLIN, 0});
      watched.push_back({signals_, POLLIN, 0});
      std::vector<pid_t> owners;
      for (const auto& [process_id, program] : programs_) {
        if (!program.channel.valid()) continue;
        watched.push_back({program.channel.get(), POLLIN, 0});
        owners.push_back(process_id);
      }
      if (poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A channel's order before the reaping of what it names: the order came first.
      for (size_t index = 2; index < watched.size(); ++index) {
        if (watched[index].revents != 0) ServeChannel(owners[index - 2]);
      }
      if (watched[1].revents != 0 && !TakeSignals()) return;
      if (watched[0].revents != 0 && !ServeWorker()) return;
    }
  }

  // At the worker's end: SIGKILL to the group of every program not reaped yet, released ones too.
  void KillEveryProgram() {
    for (const auto& [process_id, program] : programs_) KillGroup(process_id);
  }

 private:
  static void KillGroup(pid_t process_id) {
    kill(-process_id, SIGKILL);
    kill(process_id, SIGKILL);
  }

  // False when the worker has ended.
  bool TakeSignals() {
    signalfd_siginfo taken;
    bool worker_ended = false;
    while (read(signals_, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
      if (static_cast<int>(taken.ssi_signo) == kWorkerEndSignal) worker_ended = true;
    }
    ReapEndedPrograms();
    return !worker_ended;
  }

  // Each ended child: what is left of its group is killed while the group's number still cannot be
  // taken by another process, then it is reaped and its status reported.
  void ReapEndedPrograms() {
    for (;;) {
      siginfo_t ended{};
      if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) return;
      const pid_t process_id = ended.si_pid;
      kill(-process_id, SIGKILL);
      int status = 0;
      while (waitpid(process_id, &status, 0) < 0 && errno == EINTR) {
      }
      const auto found = programs_.find(process_id);
      if (found == programs_.end()) continue;
      if (found->second.channel.valid()) SendReport(found->second.channel.get(), protocol::Kind::kEnded, status);
      programs_.erase(found);
    }
  }

  void ServeChannel(pid_t process_id) {
    const auto found = programs_.find(process_id);
    if (found == programs_.end() || !found->second.channel.valid()) return;
    Program& program = found->second;
    protocol::Order order{};
    const ssize_t count = recv(program.channel.get(), &order, sizeof order, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count == static_cast<ssize_t>(sizeof order) && order.kind == protocol::Kind::kKill) {
      KillGroup(process_id);
    } else if (count == static_cast<ssize_t>(sizeof order) && order.kind == protocol::Kind::kRelease) {
      program.released = true;
    } else if (count == 0 || count < 0) {
      // The worker closed the channel: the program goes, unless it was left to the launcher.
      if (!program.released) KillGroup(process_id);
      program.channel.reset();
    }
    // Anything else is refused: the program and its channel stay as they were.
  }

  // One start from the worker. False when the worker's socket has closed.
  bool ServeWorker() {
    iovec piece{packet_.get(), protocol::kLargestStart + 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * protocol::kStartDescriptors)];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(worker_socket_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (size < 0) return errno == EAGAIN || errno == EINTR || errno == ENOMEM || errno == ENOBUFS;
    if (size == 0) return false;
    std::vector<UniqueFd> received = TakeDescriptors(message);
    const bool whole = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (!whole || received.size() != protocol::kStartDescriptors || !IsSeqpacketSocket(received[3].get())) {
      return true;  // refused; the descriptors are closed, so a channel among them reads its end
    }
    UniqueFd channel = std::move(received[3]);
    const std::optional<StartRequest> request = ParseStart(packet_.get(), static_cast<size_t>(size));
    if (!request) {
      SendReport(channel.get(), protocol::Kind::kStartFailed, EINVAL);
      return true;
    }
    const int standard[3] = {received[0].get(), received[1].get(), received[2].get()};
    int error_number = 0;
    const pid_t process_id = StartProgram(*request, standard, error_number);
    if (process_id <= 0) {
      SendReport(channel.get(), protocol::Kind::kStartFailed, error_number);
      return true;
    }
    if (!SendReport(channel.get(), protocol::Kind::kStarted, process_id)) {
      KillGroup(process_id);  // reaped with the others; nobody waits for it
      channel.reset();
    }
    programs_[process_id].channel = std::move(channel);
    return true;
  }

  // Every descriptor the packet carried, owned; none when it carried something else.
  static std::vector<UniqueFd> TakeDescriptors(msghdr& message) {
    std::vector<UniqueFd> received;
    bool foreign = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        foreign = true;
        continue;
      }
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t index = 0; index < count; ++index) {
        int descriptor;
        std::memcpy(&descriptor, CMSG_DATA(header) + index * sizeof(int), sizeof descriptor);
        received.emplace_back(descriptor);
      }
    }
    if (foreign) received.clear();
    return received;
  }

  // Starts the program's child. Its process id, or 0 with error_number when nothing runs.
  pid_t StartProgram(const StartRequest& request, const int (&standard)[3], int& error_number) {
    // Descriptors below 3 move up first, so the child's moves to 0, 1 and 2 cannot overwrite one
    // another.
    UniqueFd raised[3];
    ChildPlan plan{};
    for (int index = 0; index < 3; ++index) {
      plan.standard_descriptors[index] = standard[index];
      if (standard[index] < 3) {
        raised[index].reset(fcntl(standard[index], F_DUPFD_CLOEXEC, 3));
        if (!raised[index].valid()) {
          error_number = errno;
          return 0;
        }
        plan.standard_descriptors[index] = raised[index].get();
      }
    }
    plan.path = request.path;
    plan.arguments = request.arguments.data();
    plan.environment = request.environment.data();
    plan.working_directory = request.working_directory[0] != '\0' ? request.working_directory : nullptr;
    plan.user_id = account_.user_id;
    plan.group_id = account_.group_id;
    plan.groups = account_.supplementary_groups.data();
    plan.group_count = account_.supplementary_groups.size();
    plan.launcher = getpid();
    plan.open_max = sysconf(_SC_OPEN_MAX);
    sigemptyset(&plan.no_signals);
    plan.default_action.sa_handler = SIG_DFL;
    sigemptyset(&plan.default_action.sa_mask);
    // The child shares the launcher's memory until it executes the program, as posix_spawn's does:
    // nothing of the launcher's is copied, so a start costs the same however large the launcher.
    sigset_t every_signal;
    sigset_t previous;
    sigfillset(&every_signal);
    sigprocmask(SIG_SETMASK, &every_signal, &previous);
    const pid_t child =
        clone(RunChild, child_stack_.get() + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) {
      error_number = clone_error;
      return 0;
    }
    if (plan.error != 0) {
      error_number = plan.error;
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return 0;
    }
    setpgid(child, child);  // done by the child already; harmless once it has executed the program
    return child;
  }

  static constexpr size_t kChildStackSize = 64 * 1024;

  const int worker_socket_;
  const Account account_;
  const int signals_;
  std::unique_ptr<char[]> packet_;
  std::unique_ptr<char[]> child_stack_{new char[kChildStackSize]};
  std::map<pid_t, Program> programs_;
};

// The worker that started this process, when worker_socket is its SOCK_SEQPACKET socket pair; else 0.
pid_t PeerWorker(int worker_socket) {
  if (!IsSeqpacketSocket(worker_socket)) return 0;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(worker_socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid == getppid() ? peer.pid : 0;
}

}  // namespace

void RunProgramLauncher(int worker_socket) {
  // The worker's end, whichever way it comes, is taken from the signalfd; SIGPIPE is never wanted.
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGCHLD);
  sigaddset(&taken, kWorkerEndSignal);
  sigaddset(&taken, SIGINT);
  sigaddset(&taken, SIGHUP);
  sigprocmask(SIG_BLOCK, &taken, nullptr);
  signal(SIGPIPE, SIG_IGN);
  fcntl(worker_socket, F_SETFD, FD_CLOEXEC);
  const pid_t worker = PeerWorker(worker_socket);
  if (geteuid() != 0 || worker == 0) _exit(1);
  if (prctl(PR_SET_PDEATHSIG, kWorkerEndSignal) != 0 || getppid() != worker) _exit(1);
  std::optional<Account> account = FindServiceAccount();
  if (!account || account->user_id == 0) _exit(1);
  const int signals = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) _exit(1);
  [[maybe_unused]] const int changed = chdir("/");

  Launcher launcher(worker_socket, std::move(*account), signals);
  const protocol::Report ready{protocol::Kind::kReady, 0};
  if (send(worker_socket, &ready, sizeof ready, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ready)) _exit(1);
  launcher.Run();
  launcher.KillEveryProgram();
  _exit(0);
}

}  // namespace kovra::platform
