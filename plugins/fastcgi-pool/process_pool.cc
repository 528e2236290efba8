#include "plugins/fastcgi-pool/process_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "platform/ini_profile.h"
#include "platform/process_paths.h"
#include "platform/text_rules.h"
#include "plugins/common/plugin_glue.h"
#include "plugins/common/program_process.h"
#include "plugins/fastcgi-pool/pool_program.h"

extern char** environ;

namespace kovra::plugins::pool {
namespace {

constexpr const char* kMessagePrefix = "FastCGI 进程池: ";
constexpr const char* kPoolSection = "Kovra-FPM";
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
constexpr int kListenBacklog = 0x7fff;
constexpr std::chrono::milliseconds kRestartPause{100};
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

// A socket listening on the application's address, already parsed into address; none when it cannot
// be had now.
platform::UniqueFd OpenListeningSocket(const sockaddr_in& address) {
  platform::UniqueFd descriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!descriptor.valid()) return descriptor;
  // A port left in TIME_WAIT by an earlier worker may be bound again; one that listens may not.
  int on = 1;
  setsockopt(descriptor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(descriptor.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(descriptor.get(), kListenBacklog) != 0) {
    return platform::UniqueFd();
  }
  return descriptor;
}

// Two addresses of one file that the system would never let listen side by side.
bool AddressesClash(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && (a.sin_addr.s_addr == b.sin_addr.s_addr || a.sin_addr.s_addr == INADDR_ANY ||
                                      b.sin_addr.s_addr == INADDR_ANY);
}

// Binds pool's socket, trying again with a growing pause while the port is taken. Reports the
// failure once, not on every try. False when the address can never be bound.
bool ListenWhenPossible(ApplicationPool& pool, const std::vector<sockaddr_in>& earlier, const BindRetry& retry) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(pool.ip.c_str());
  address.sin_port = htons(static_cast<uint16_t>(pool.port & 0xFFFF));
  if (address.sin_addr.s_addr == INADDR_NONE) return false;
  for (const sockaddr_in& other : earlier) {
    if (AddressesClash(address, other)) return false;
  }
  std::chrono::milliseconds pause = kFirstBindPause;
  for (bool reported = false;; reported = true) {
    pool.listen_socket = OpenListeningSocket(address);
    if (pool.listen_socket.valid()) return true;
    if (!reported && retry.report) retry.report(ApplicationMessage(pool.name, "An Error occurred at bind()."));
    if (retry.pause) {
      retry.pause(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    pause = std::min(pause * 2, kLongestBindPause);
  }
}

// One keeper: starts the program, waits for its end, pauses and starts it again, for ever. Ends only
// when the program cannot be started, saying so in error.log.
void KeepProcessAlive(const ApplicationPool& pool, const PoolState& state) {
  PoolProgramLaunch launch;
  launch.arguments = SplitCommandLine(pool.process);
  launch.working_directory = ProgramFolder(launch.arguments);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) launch.environment.emplace_back(*entry);
  launch.listen_socket = pool.listen_socket.get();
  launch.account = state.account ? &*state.account : nullptr;
  for (;;) {
    pid_t program = 0;
    if (const platform::Status started = StartPoolProgram(launch, program); !started.ok()) {
      ReportSetupMessage(state.host_support, ApplicationMessage(pool.name, "Cannot start \"" + pool.process +
                                                                               "\": " + started.SystemText()));
      return;
    }
    while (waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(kRestartPause);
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
  g_pools = new std::vector<ApplicationPool>(std::move(setup.pools));
  for (const ApplicationPool& pool : *g_pools) {
    for (int32_t copy = 0; copy < pool.numberofprocess; ++copy) {
      std::thread([&pool, &state] { KeepProcessAlive(pool, state); }).detach();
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
    if (!ListenWhenPossible(pool, bound, retry)) {
      setup.stop_message = ApplicationMessage(name, "An Error occurred at bind().");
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
