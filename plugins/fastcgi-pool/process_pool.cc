#include "plugins/fastcgi-pool/process_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/ini_profile.h"
#include "platform/process_paths.h"
#include "platform/restart_pause.h"
#include "platform/text_rules.h"
#include "plugins/common/plugin_glue.h"
#include "plugins/common/program_process.h"
#include "plugins/common/repeated_failure_log.h"
#include "plugins/fastcgi-pool/application_listener.h"
#include "plugins/fastcgi-pool/pool_program.h"

extern char** environ;

namespace kovra::plugins::pool {
namespace {

constexpr const char* kMessagePrefix = "FastCGI 进程池: ";
constexpr const char* kPoolSection = "Kovra-FPM";
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
constexpr int kListenBacklog = 0x7fff;
// The pause before a program that ended is started again, unless it failed during its start-up.
constexpr std::chrono::milliseconds kRestartPause{100};
// At most one line per application and cause in this time.
constexpr std::chrono::milliseconds kFailureLogInterval{1000};
// Error output without a line end is held up to this size.
constexpr size_t kErrorOutputHeldLimit = 65536;
constexpr const char* kNotForRequests =
    "<li>本插件仅仅用于维护 FastCGI 进程池。</li><li>要使用 FastCGI 运行您的程序，请选用 FastCGI 插件。</li>";

// Written by InitFpmPlugin before the pool thread starts, only read afterwards.
struct PoolState {
  std::string config_path;
  std::optional<ProgramAccount> account;
  HostSupportFunctionProc host_support = nullptr;
};
PoolState* g_state = nullptr;
// The pools the keepers read; set once by the pool thread and never freed.
std::vector<ApplicationPool>* g_pools = nullptr;

std::string ApplicationMessage(const std::string& name, std::string_view text) {
  return std::string(kMessagePrefix) + name + " : " + std::string(text);
}

std::string ReadValue(const std::string& path, const std::string& section, const char* key, const char* fallback) {
  return platform::ReadProfileString(path, section, key, fallback, kUnlimited);
}

constexpr std::chrono::milliseconds kFirstBindPause{100};
constexpr std::chrono::milliseconds kLongestBindPause{5000};

// The application's address as the socket is bound to it; none for an ip that is no dotted IPv4
// address.
std::optional<sockaddr_in> ApplicationAddress(const ApplicationPool& pool) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(pool.ip.c_str());
  address.sin_port = htons(static_cast<uint16_t>(pool.port & 0xFFFF));
  if (address.sin_addr.s_addr == INADDR_NONE) return std::nullopt;
  return address;
}

// A socket listening on address, or the error number of the step that failed.
platform::Status OpenListeningSocket(const sockaddr_in& address, platform::UniqueFd& opened) {
  platform::UniqueFd descriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!descriptor.valid()) return platform::Status::FromErrno("socket");
  // A port left in TIME_WAIT by an earlier worker may be bound again; one that listens may not.
  int on = 1;
  setsockopt(descriptor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(descriptor.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return platform::Status::FromErrno("bind");
  }
  if (listen(descriptor.get(), kListenBacklog) != 0) return platform::Status::FromErrno("listen");
  opened = std::move(descriptor);
  return platform::Status();
}

std::string BindFailureMessage(const ApplicationPool& pool, int error_number) {
  return ApplicationMessage(pool.name, "An Error occurred at bind(). " + BindFailureDetail(pool, error_number));
}

// Two addresses of one file that the system would never let listen side by side.
bool AddressesClash(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && (a.sin_addr.s_addr == b.sin_addr.s_addr || a.sin_addr.s_addr == INADDR_ANY ||
                                      b.sin_addr.s_addr == INADDR_ANY);
}

// Binds pool's socket, trying again with a growing pause while the port is taken. Reports the
// failure once, not on every try. The error number when the address can never be bound.
int ListenWhenPossible(ApplicationPool& pool, const std::vector<sockaddr_in>& earlier, const BindRetry& retry) {
  const std::optional<sockaddr_in> address = ApplicationAddress(pool);
  if (!address) return EINVAL;
  for (const sockaddr_in& other : earlier) {
    if (AddressesClash(*address, other)) return EADDRINUSE;
  }
  std::chrono::milliseconds pause = kFirstBindPause;
  for (bool reported = false;; reported = true) {
    const platform::Status opened = OpenListeningSocket(*address, pool.listen_socket);
    if (opened.ok()) return 0;
    if (!reported && retry.report) retry.report(BindFailureMessage(pool, opened.error_number()));
    if (retry.pause) {
      retry.pause(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    pause = std::min(pause * 2, kLongestBindPause);
  }
}

// The keeper's pipe for its programs' standard error. The keeper holds both ends for its life, so
// what a program (or a process it left behind) writes is read whenever it comes, and a full pipe
// never blocks a program while the keeper pauses.
class ErrorOutputRelay {
 public:
  ErrorOutputRelay(const ApplicationPool& pool, const PoolState& state) : pool_(pool), state_(state) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end_.reset(ends[0]);
      write_end_.reset(ends[1]);
    }
  }
  int ReadEnd() const { return read_end_.get(); }
  int WriteEnd() const { return write_end_.get(); }  // -1: the pipe could not be made

  // Reads what has come and logs each complete line; more than kErrorOutputHeldLimit of one line
  // goes out at once.
  void ReadAvailable() {
    if (!read_end_.valid()) return;
    char block[4096];
    ssize_t count;
    while ((count = read(read_end_.get(), block, sizeof block)) > 0) {
      held_.append(block, static_cast<size_t>(count));
      const size_t line_end = held_.find_last_of("\r\n");
      const size_t cut = held_.size() > kErrorOutputHeldLimit ? held_.size()
                         : line_end == std::string::npos  ? 0
                                                          : line_end + 1;
      Log(std::string_view(held_).substr(0, cut));
      held_.erase(0, cut);
    }
  }

  // Logs the unended last line, once its program has ended.
  void Flush() {
    ReadAvailable();
    Log(held_);
    held_.clear();
  }

  // Sleeps for pause, reading meanwhile.
  void Pause(std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      pollfd watched{read_end_.get(), POLLIN, 0};
      poll(&watched, read_end_.valid() ? 1 : 0,
           static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
      ReadAvailable();
    }
  }

 private:
  void Log(std::string_view text) {
    platform::ForEachLogLine(text, [this](std::string_view line) {
      LogMessage(state_.host_support, 0, 0, ApplicationMessage(pool_.name, line));
    });
  }

  const ApplicationPool& pool_;
  const PoolState& state_;
  platform::UniqueFd read_end_;
  platform::UniqueFd write_end_;
  std::string held_;
};

// Waits until program has ended and reaps it, relaying its error output meanwhile. Its wait status.
int AwaitProgramEnd(ProgramProcess& program, ErrorOutputRelay& relay) {
  // Readable once the program has ended; without it, the keeper looks every quarter second.
  const int ended = program.EndDescriptor();
  std::optional<int> status;
  while (program.Id() > 0) {
    pollfd watched[2] = {{relay.ReadEnd(), POLLIN, 0}, {ended, POLLIN, 0}};
    poll(watched, 2, ended >= 0 ? -1 : 250);
    relay.ReadAvailable();
    status = program.WaitForExit(std::chrono::milliseconds(0));
  }
  relay.Flush();
  return status.value_or(0);
}

std::string EndText(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "signal " + std::to_string(WTERMSIG(status)) + (name != nullptr ? std::string(", SIG") + name : std::string());
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// A program that failed during its start-up: exited with a status other than 0, or was killed, soon
// after its start. A clean exit is a program that has done its work, however soon: php-cgi ends so
// after PHP_FCGI_MAX_REQUESTS requests, which under load may take well under a second.
bool FailedDuringStartUp(int status, std::chrono::steady_clock::duration ran) {
  return platform::EndedDuringStartUp(ran) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What the keepers of one application share.
struct ApplicationRun {
  explicit ApplicationRun(ApplicationPool& application)
      : pool(application), listener(application.listen_socket.get()) {}
  const ApplicationPool& pool;
  ApplicationListener listener;
  // The copies of a program that cannot start fail together, each after the same pauses: one line a
  // second per cause is one line per pause, with a count of the copies' lines left out. The throttle
  // is given milliseconds, interval and clock alike: whole seconds would let a pause's failures that
  // straddle a second's turn through twice.
  RepeatedFailureLog failures{kFailureLogInterval.count()};
};

// A line about a failure that every copy may meet at once, through the application's throttle; a
// refused line only adds to the count that the next one gives, as " (N more such <what> not
// logged)".
void ReportCopiesFailure(ApplicationRun& run, const PoolState& state, std::string_view cause, std::string text,
                         std::string_view what) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  uint64_t left_out = 0;
  if (!run.failures.Allow(cause, static_cast<int64_t>(now.count()), left_out)) return;
  if (left_out > 0) text += " (" + std::to_string(left_out) + " more such " + std::string(what) + " not logged)";
  ReportSetupMessage(state.host_support, ApplicationMessage(run.pool.name, text));
}

void ReportEarlyEnd(ApplicationRun& run, const PoolState& state, int status, std::chrono::steady_clock::duration ran,
                    std::chrono::seconds pause) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(ran).count());
  ReportCopiesFailure(run, state, "ended",
                      "\"" + run.pool.process + "\" ended " + seconds + " s after its start (" + EndText(status) +
                          "); started again in " + std::to_string(pause.count()) + " s.",
                      "ends");
}

// One keeper: starts the program, waits for its end, pauses and starts it again, for ever. A program
// that failed during its start-up, or could not be started, is tried again only after a growing
// pause, with one line in error.log; meanwhile the keeper does not hold the application's socket.
void KeepProcessAlive(ApplicationRun& run, const PoolState& state) {
  const ApplicationPool& pool = run.pool;
  ErrorOutputRelay relay(pool, state);
  PoolProgramLaunch launch;
  launch.arguments = SplitCommandLine(pool.process);
  launch.working_directory = ProgramFolder(launch.arguments);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) launch.environment.emplace_back(*entry);
  launch.error_output = relay.WriteEnd();
  launch.account = state.account ? &*state.account : nullptr;
  platform::RestartPause restart_pause;
  bool holding = false;
  for (;;) {
    if (!holding) {
      const platform::StatusOr<int> socket = run.listener.Hold();
      if (!socket.ok()) {
        const std::chrono::seconds pause = restart_pause.AfterEarlyEnd();
        // The port stays bound; only handing its socket over can fail (the socket's mode).
        ReportCopiesFailure(run, state, "socket",
                            "Cannot hand the listening socket to a program (" + socket.status().ToString() +
                                "); tried again in " + std::to_string(pause.count()) + " s.",
                            "failures");
        relay.Pause(pause);
        continue;
      }
      launch.listen_socket = socket.value();
      holding = true;
    }
    ProgramProcess program;
    if (const platform::Status started = StartPoolProgram(launch, program); !started.ok()) {
      run.listener.Release();
      holding = false;
      const std::chrono::seconds pause = restart_pause.AfterEarlyEnd();
      ReportCopiesFailure(run, state, "start",
                          "Cannot start \"" + pool.process + "\": " + started.SystemText() + "; tried again in " +
                              std::to_string(pause.count()) + " s.",
                          "failures");
      relay.Pause(pause);
      continue;
    }
    const auto started_at = std::chrono::steady_clock::now();
    const int status = AwaitProgramEnd(program, relay);
    const auto ran = std::chrono::steady_clock::now() - started_at;
    std::chrono::milliseconds pause = kRestartPause;
    if (FailedDuringStartUp(status, ran)) {
      // The next start may fail as well: until it comes, clients are answered at once rather than
      // queued.
      run.listener.Release();
      holding = false;
      pause = restart_pause.AfterEarlyEnd();
      ReportEarlyEnd(run, state, status, ran, restart_pause.Current());
    } else {
      // The socket stays open over the short pause: the connections in its queue wait for the next
      // program.
      restart_pause.Reset();
    }
    relay.Pause(pause);
  }
}

// The pool thread: sets every application up, then starts the keepers, and ends.
void RunApplicationPools(const PoolState& state) {
  BindRetry retry;
  retry.report = [&state](const std::string& message) { ReportSetupMessage(state.host_support, message); };
  PoolSetup setup = OpenApplicationPools(state.config_path, retry);
  if (!setup.stop_message.empty()) {
    ReportSetupMessage(state.host_support, setup.stop_message);
    return;
  }
  // Never freed: the keepers use them until the worker ends.
  g_pools = new std::vector<ApplicationPool>(std::move(setup.pools));
  for (ApplicationPool& pool : *g_pools) {
    // The port stays bound even when no program will ever take its connections.
    auto* run = new ApplicationRun(pool);
    if (const platform::Status started = run->listener.StartAcceptor(); !started.ok()) {
      ReportSetupMessage(state.host_support,
                         ApplicationMessage(pool.name, "Connections wait until a program takes them: no acceptor (" +
                                                           started.SystemText() + ")."));
    }
    for (int32_t copy = 0; copy < pool.numberofprocess; ++copy) {
      std::thread([run, &state] { KeepProcessAlive(*run, state); }).detach();
    }
  }
}

}  // namespace

int32_t ReadLeadingInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
    text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int32_t>::max()) {
      value = std::numeric_limits<int32_t>::max();
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

PoolSetup OpenApplicationPools(const std::string& config_path, const BindRetry& retry) {
  PoolSetup setup;
  std::vector<sockaddr_in> bound;
  const std::string list = ReadValue(config_path, kPoolSection, "applications", "");
  if (list.empty()) {
    setup.stop_message = std::string(kMessagePrefix) + "No configured FastCGI application pool.";
    return setup;
  }
  // The application names follow the list rule: pieces untrimmed, an empty piece inside the list
  // kept, an empty last piece dropped.
  for (const std::string& name : platform::SplitList(list)) {
    ApplicationPool pool;
    pool.name = name;
    pool.process = ReadValue(config_path, name, "process", "");
    if (pool.process.empty()) {
      setup.stop_message = ApplicationMessage(name, "No configured process to start.");
      break;
    }
    pool.numberofprocess = ReadLeadingInteger(ReadValue(config_path, name, "numberofprocess", "5"));
    pool.ip = ReadValue(config_path, name, "ip", "127.0.0.1");
    pool.port = ReadLeadingInteger(ReadValue(config_path, name, "port", "9000"));
    if (const int error_number = ListenWhenPossible(pool, bound, retry); error_number != 0) {
      setup.stop_message = BindFailureMessage(pool, error_number);
      break;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(pool.listen_socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    bound.push_back(address);
    setup.pools.push_back(std::move(pool));
  }
  if (!setup.stop_message.empty()) {
    setup.pools.clear();  // nothing will use them: the ports are freed at once
  }
  return setup;
}

std::string BindFailureDetail(const ApplicationPool& pool, int error_number) {
  const std::optional<sockaddr_in> address = ApplicationAddress(pool);
  if (!address) return pool.ip + ":" + std::to_string(pool.port & 0xFFFF) + ": not a dotted IPv4 address";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address->sin_port)) + ": " +
         platform::Status::Failed(error_number).SystemText();
}

void GetFpmPluginDesc(const char** name, const char** version, const char** author, const char** description) {
  DescribePlugin(kProcessPoolPluginIdentity, name, version, author, description);
}

int32_t InitFpmPlugin(int32_t host_version, HostSupportFunctionProc host_support) {
  const std::string config_path = platform::ExecutableDirectory() + "/Plugins/Kovra_FPM.ini";
  if (!StartPlugin(kProcessPoolPluginIdentity, host_version, host_support)) return 0;
  if (g_state != nullptr) return 1;  // one pool per worker, however often the host asks
  auto* state = new PoolState{config_path, ResolveProgramAccount(), host_support};
  if (!state->account) {
    PrintConsole(std::string("\t\t") + kMessagePrefix +
                 "Error getting a token for FastCGI. Using inherited token.\r\n");
  }
  g_state = state;
  std::thread([state] { RunApplicationPools(*state); }).detach();
  return 1;
}

int32_t FpmPluginProc(PluginRequestBlock* block) {
  if (block == nullptr || block->server_support == nullptr) return 0;
  // The status page ends the request. No support code 5 follows: by then the connection may already
  // be serving the client's next pipelined request, which a second end would cut short.
  SendStatusText(block->server_support, block->server, block->conn_id, 500, kNotForRequests);
  return 0;
}

}  // namespace kovra::plugins::pool
