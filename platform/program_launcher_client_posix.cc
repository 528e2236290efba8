// The worker's side of the program launcher: starting it, and starting, killing and waiting for
// programs through it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/program_launcher.h"
#include "platform/program_launcher_protocol.h"

// The process's environment, handed unchanged to the launcher by posix_spawn in
// StartProgramLauncher.
extern char** environ;

namespace kovra::platform {
namespace {

namespace protocol = launcher_protocol;

// The launcher has this long to find its account and say it serves.
constexpr int kReadyPatienceMilliseconds = 10000;
// Room for the largest start in one packet; the kernel keeps a little of it for itself.
constexpr int kWorkerSendBuffer = static_cast<int>(protocol::kLargestStart) + 64 * 1024;

// The wait status of a program killed by SIGKILL, as waitpid gives it.
constexpr int kKilledStatus = SIGKILL;

constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365);

// Failures of both calls are ignored: with a smaller buffer a large start later fails in sendmsg
// with EMSGSIZE, which LauncherProgram::Start reports as E2BIG.
void SetSendBuffer(int socket_descriptor) {
  // Beyond the system's usual ceiling only with root's right to; else the largest starts are refused
  // with E2BIG.
  if (setsockopt(socket_descriptor, SOL_SOCKET, SO_SNDBUFFORCE, &kWorkerSendBuffer, sizeof kWorkerSendBuffer) != 0) {
    setsockopt(socket_descriptor, SOL_SOCKET, SO_SNDBUF, &kWorkerSendBuffer, sizeof kWorkerSendBuffer);
  }
}

// One Report from socket_descriptor within timeout_milliseconds (-1: however long). nullopt when
// none came in time; a Report of kind 0 when the peer closed or wrote something else.
std::optional<protocol::Report> ReceiveReport(int socket_descriptor, int timeout_milliseconds) {
  // Waits for readability first, so the recv below never blocks even though the socket itself is
  // blocking.
  pollfd watched{socket_descriptor, POLLIN, 0};
  int ready;
  while ((ready = poll(&watched, 1, timeout_milliseconds)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return std::nullopt;
  protocol::Report report{};
  ssize_t count;
  // MSG_DONTWAIT: a packet already taken by another reader gives EAGAIN, which is treated like no
  // report.
  while ((count = recv(socket_descriptor, &report, sizeof report, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (count < 0 && errno == EAGAIN) return std::nullopt;
  // A closed peer gives 0 bytes, and a SOCK_SEQPACKET packet of another size arrives cut or short;
  // both become a Report of kind 0, which callers read as the launcher being gone.
  if (count != static_cast<ssize_t>(sizeof report)) return protocol::Report{};
  return report;
}

// Each text ends in a NUL, so the launcher splits the block by counts alone; path "/bin/x"
// followed by an empty working directory gives "/bin/x\0\0".
void AppendText(std::string& texts, const std::string& text) {
  texts.append(text);
  texts.push_back('\0');
}

}  // namespace

Status StartProgramLauncher() {
  if (geteuid() != 0) return Status::Failed(EPERM, "start the program launcher");
  int ends[2];
  // Both ends are close-on-exec, so no exec inherits them; the launcher gets its end only through
  // the dup2 action below.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return Status::FromErrno("start the program launcher: socketpair");
  }
  UniqueFd worker_end(ends[0]);
  UniqueFd launcher_end(ends[1]);
  SetSendBuffer(worker_end.get());
  // Above 3, so that moving it to 3 in the child is a real move, which clears close-on-exec.
  UniqueFd raised(fcntl(launcher_end.get(), F_DUPFD_CLOEXEC, 4));
  if (!raised.valid()) return Status::FromErrno("start the program launcher: dup");
  launcher_end = std::move(raised);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Leaves the launcher holding 0, 1, 2 and its socket as 3, with every higher descriptor closed.
  posix_spawn_file_actions_adddup2(&actions, launcher_end.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  sigset_t none;
  sigset_t every;
  sigemptyset(&none);
  sigfillset(&every);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &every);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Runs this process's own executable again; the path also serves as argument 0.
  char path[] = "/proc/self/exe";
  std::string argument = kProgramLauncherArgument;
  char* arguments[] = {path, argument.data(), nullptr};
  pid_t launcher = 0;
  const int spawn_error = posix_spawn(&launcher, path, &actions, &attributes, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The worker must drop its copy of the launcher's end, or a launcher that dies would never make
  // worker_end read as closed and the wait below would last the full patience.
  launcher_end.reset();
  if (spawn_error != 0) return Status::Failed(spawn_error, "start the program launcher");

  const std::optional<protocol::Report> ready = ReceiveReport(worker_end.get(), kReadyPatienceMilliseconds);
  // A kind-0 report (the launcher ended or wrote something else) fails at once instead of waiting
  // out the ten seconds.
  if (!ready || ready->kind != protocol::Kind::kReady) {
    // Killed and reaped so that no launcher and no zombie are left behind.
    kill(launcher, SIGKILL);
    int status = 0;
    while (waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ready) return Status::Failed(ETIMEDOUT, "start the program launcher: no answer");
    // The text is chosen from the exit: a nonzero exit status means the launcher refused to serve;
    // exit 0 or a signal means it simply ended.
    return Status::Failed(0, WIFEXITED(status) && WEXITSTATUS(status) != 0
                                 ? "start the program launcher: it found no programs' account to serve with"
                                 : "start the program launcher: it ended at once");
  }
  // Released on purpose: the worker end stays open for the rest of the process's life and is found
  // again only by its published number.
  const std::string number = std::to_string(worker_end.release());
  if (setenv(kProgramLauncherVariable, number.c_str(), 1) != 0) return Status::FromErrno("publish the launcher");
  return Status();
}

int ProgramLauncherSocket() {
  const char* text = std::getenv(kProgramLauncherVariable);
  if (text == nullptr) return -1;
  const std::string_view digits(text);
  int descriptor = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), descriptor);
  // The whole value must be digits of a descriptor of at least 3: "7" gives 7, while "7x", "" or
  // "2" give -1.
  if (error != std::errc() || end != digits.data() + digits.size() || descriptor < 3) return -1;
  // A process that inherited the variable but not the socket (a program of the worker's own) has none.
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return -1;
  return descriptor;
}

bool IsProgramLauncherEntry(const std::string& entry) {
  const size_t name_size = std::strlen(kProgramLauncherVariable);
  // "KOVRA_PROGRAM_LAUNCHER=5" matches; "KOVRA_PROGRAM_LAUNCHER_X=1" does not, since the character
  // after the name must be '='.
  return entry.size() > name_size && entry.compare(0, name_size, kProgramLauncherVariable) == 0 &&
         entry[name_size] == '=';
}

Status LauncherProgram::Start(int launcher_socket, const LauncherStart& start) {
  const auto failed = [&start](int error_number) { return Status::Failed(error_number, "start " + start.path); };
  if (process_id_ > 0) return failed(EBUSY);
  if (launcher_socket < 0) return failed(EPIPE);
  protocol::StartHeader header{};
  header.kind = protocol::Kind::kStart;
  std::string texts;
  // Layout the counts describe: path, working directory, every argument, then the environment
  // entries other than the launcher's variable.
  AppendText(texts, start.path);
  AppendText(texts, start.working_directory);
  for (const std::string& argument : start.arguments) AppendText(texts, argument);
  for (const std::string& entry : start.environment) {
    if (!IsProgramLauncherEntry(entry)) {
      AppendText(texts, entry);
      ++header.environment_count;
    }
  }
  header.argument_count = static_cast<uint32_t>(start.arguments.size());
  // Checked before any socket is made, so an oversized start costs nothing.
  if (texts.size() > protocol::kLargestStartText) return failed(E2BIG);
  header.text_size = static_cast<uint32_t>(texts.size());

  // A fresh channel per program; its second end travels to the launcher as the fourth descriptor.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return failed(errno);
  UniqueFd channel(ends[0]);
  UniqueFd launcher_end(ends[1]);

  iovec pieces[2] = {{&header, sizeof header}, {texts.data(), texts.size()}};
  const int descriptors[protocol::kStartDescriptors] = {start.standard_descriptors[0], start.standard_descriptors[1],
                                                         start.standard_descriptors[2], launcher_end.get()};
  for (int descriptor : descriptors) {
    if (descriptor < 0) return failed(EBADF);
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof descriptors)] = {};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof descriptors);
  std::memcpy(CMSG_DATA(rights), descriptors, sizeof descriptors);
  ssize_t sent;
  while ((sent = sendmsg(launcher_socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent < 0) return failed(errno == EMSGSIZE ? E2BIG : errno);
  // Dropping this copy after the send means that once the launcher closes its end, the recv below
  // sees the close instead of blocking forever.
  launcher_end.reset();

  // No time limit: the launcher answers each start once it has tried it.
  const std::optional<protocol::Report> answer = ReceiveReport(channel.get(), -1);
  if (!answer || answer->kind == protocol::Kind{}) return failed(EPIPE);
  // A reported 0 becomes EIO, so a failed start never carries error number 0.
  if (answer->kind == protocol::Kind::kStartFailed) return failed(answer->value != 0 ? answer->value : EIO);
  if (answer->kind != protocol::Kind::kStarted || answer->value <= 0) return failed(EPROTO);
  channel_ = std::move(channel);
  process_id_ = answer->value;
  return Status();
}

void LauncherProgram::Kill() {
  if (process_id_ <= 0) return;
  // Other send errors are ignored as well: a closed channel reads as the program's end in
  // WaitForExit.
  const protocol::Order order{protocol::Kind::kKill};
  // A launcher that is gone has killed the program already.
  while (send(channel_.get(), &order, sizeof order, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

std::optional<int> LauncherProgram::WaitForExit(std::chrono::milliseconds timeout) {
  if (process_id_ <= 0) return std::nullopt;
  // A year stands for "however long", which the clock's arithmetic could not hold.
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kLongestWait);
  for (;;) {
    // Rounded up, so 0.3 ms left becomes a 1 ms poll rather than an early 0 that would end the
    // wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped to 0..2^30 ms to fit poll's int timeout; a longer deadline is reached over several
    // rounds.
    const int wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
    const std::optional<protocol::Report> report = ReceiveReport(channel_.get(), wait);
    if (!report) {
      // Only a zero-length wait ends with nullopt; an empty result from a positive wait loops with
      // the recomputed time left.
      if (wait == 0) return std::nullopt;
      continue;  // interrupted, or the time is not up yet
    }
    // Any report other than kEnded, including a closed channel, is taken as the SIGKILL status; 9
    // is exactly what waitpid gives for a process ended by SIGKILL without a core dump.
    const int status = report->kind == protocol::Kind::kEnded ? report->value : kKilledStatus;
    Close();
    return status;
  }
}

pid_t LauncherProgram::Release() {
  const pid_t released = process_id_;
  if (released > 0) {
    // The release order must go out before Close, or the closing channel would make the launcher
    // kill the group.
    const protocol::Order order{protocol::Kind::kRelease};
    while (send(channel_.get(), &order, sizeof order, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
  Close();
  return released;
}

void LauncherProgram::Close() {
  // Closing the channel is itself the launcher's order to kill an unreleased program's group and
  // forget it.
  channel_.reset();
  process_id_ = 0;
}

}  // namespace kovra::platform
