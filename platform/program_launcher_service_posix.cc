// The launcher process itself: one thread polling the worker's socket, the programs' channels and a
// signalfd for SIGCHLD and the worker's end. The worker may be compromised, so every message is
// checked (its size, its texts, the number and kind of descriptors) and one that fails is refused
// without ending the launcher; nothing in a message chooses an account, a user id or a file the
// launcher opens. Programs are signalled only while they are unreaped children of the launcher, so a
// process id taken again by another process is never signalled; for the same reason what is left of
// a program's process group is killed when the program ends, before it is reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "platform/program_child.h"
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
    ProgramChild program;
    program.path = request.path;
    program.arguments = request.arguments.data();
    program.environment = request.environment.data();
    program.working_directory = request.working_directory[0] != '\0' ? request.working_directory : nullptr;
    program.standard_input = standard[0];
    program.standard_output = standard[1];
    program.standard_error = standard[2];
    program.account = &account_;
    program.dies_with_starting_thread = true;  // the launcher's one thread: the programs die with it
    const pid_t child = StartProgramChild(program);
    if (child < 0) {
      error_number = errno;
      return 0;
    }
    return child;
  }

  const int worker_socket_;
  const Account account_;
  const int signals_;
  std::unique_ptr<char[]> packet_;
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
