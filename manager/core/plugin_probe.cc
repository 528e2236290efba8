/*
 * Judges plug-in files without loading them into this program. CheckSharedObjectFile compares a
 * file's ELF header with the one of this program's own executable. ProbePlugin forks a child that
 * dlopens the file and writes a reply into a pipe. The parent reads until the pipe closes or the
 * deadline passes, kills the child if needed, reaps it, and parses the reply. The reply is one
 * mark byte followed by texts, each a native-order uint32 length and that many bytes. Only the
 * exact shapes Interpret accepts count as success; anything else stays kFailed.
 */
#include "manager/core/plugin_probe.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/unique_fd.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::manager {
namespace {

// Caps each text on both sides: the child cuts it with strnlen and the parent rejects a longer
// length.
constexpr uint32_t kTextLimit = 64 * 1024;
// The first byte of each reply names its shape.
constexpr char kDescribedMark = 'D';
constexpr char kCannotLoadMark = 'L';
constexpr char kNoDescriptorMark = 'N';

// ---- child side: only writes, then _exit; never returns into the program ----

void WriteAll(int fd, const void* data, size_t size) {
  // The child has nowhere to report a write failure, so it just stops; the parent then sees a
  // short reply and reports kFailed.
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteText(int fd, const char* text) {
  // A null text is sent as length 0, which the parent reads as "". A longer text is cut to its
  // first 64 KiB, and the terminating nul is never sent.
  uint32_t length = text == nullptr ? 0 : static_cast<uint32_t>(strnlen(text, kTextLimit));
  WriteAll(fd, &length, sizeof length);
  WriteAll(fd, text, length);
}

[[noreturn]] void RunProbeChild(const std::string& path, int fd) {
  // Whatever the plug-in prints while it loads (or the report of its crash) is nobody's to read.
  const int null_device = open("/dev/null", O_WRONLY);
  if (null_device >= 0) {
    dup2(null_device, STDOUT_FILENO);
    dup2(null_device, STDERR_FILENO);
  }
  // A crash ends the child at once: handlers inherited from the program (a sanitizer's, say) would
  // run in a copy of a many-threaded process whose other threads are gone, and may hang there.
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) signal(signal_number, SIG_DFL);
  // RTLD_NOW resolves every symbol during dlopen, so an unresolved symbol shows up as a load
  // failure here rather than later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    WriteAll(fd, &kCannotLoadMark, 1);
    WriteText(fd, dlerror());
    // _exit skips atexit handlers and stdio flushing inherited from the parent; the pipe closes as
    // the process ends.
    _exit(0);
  }
  auto describe = reinterpret_cast<Kovra_GetPluginDescProc>(dlsym(library, "Kovra_GetPluginDesc"));
  if (describe == nullptr) {
    WriteAll(fd, &kNoDescriptorMark, 1);
    _exit(0);
  }
  const char* texts[4] = {nullptr, nullptr, nullptr, nullptr};
  // Pointers the plug-in leaves unset stay null and travel as empty texts.
  describe(&texts[0], &texts[1], &texts[2], &texts[3]);
  WriteAll(fd, &kDescribedMark, 1);
  for (const char* text : texts) WriteText(fd, text);
  _exit(0);
}

// ---- parent side ----

// Everything the child sends until it closes the pipe, or until the deadline.
bool ReadUntilClosed(int fd, std::chrono::steady_clock::time_point deadline, std::string& received) {
  // A full reply is at most 1 + 4 × (65536 + 4) = 262161 bytes; this limit is 327701. Going past
  // it is handled like a timeout.
  constexpr size_t kReceiveLimit = 5 * (kTextLimit + sizeof(uint32_t)) + 1;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, so retries after EINTR never extend the
    // deadline. A remainder under 1 ms truncates to 0 and ends the wait.
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file: the child's write end is closed. The parent's own copy was closed right after
    // fork.
    if (n == 0) return true;
    if (received.size() + static_cast<size_t>(n) > kReceiveLimit) return false;
    received.append(buffer, static_cast<size_t>(n));
  }
}

// Takes one length-prefixed text off the front of bytes. For example, bytes 03 00 00 00 'a' 'b'
// 'c' (little-endian) give "abc" and leave bytes empty. On failure bytes may be partly consumed,
// and the caller then discards the reply.
bool TakeText(std::string_view& bytes, std::string& text) {
  uint32_t length;
  if (bytes.size() < sizeof length) return false;
  std::memcpy(&length, bytes.data(), sizeof length);
  bytes.remove_prefix(sizeof length);
  if (length > kTextLimit || length > bytes.size()) return false;
  text.assign(bytes.substr(0, length));
  bytes.remove_prefix(length);
  return true;
}

// Trailing bytes make a reply invalid: 'N' must stand alone, 'L' must carry exactly one text and
// 'D' exactly four. Any other reply keeps kFailed and the preset detail.
PluginProbe Interpret(std::string_view bytes) {
  PluginProbe probe;
  probe.detail = "插件进程返回了无法识别的数据";
  if (bytes.empty()) return probe;
  const char mark = bytes.front();
  bytes.remove_prefix(1);
  if (mark == kNoDescriptorMark && bytes.empty()) {
    probe.status = PluginProbeStatus::kNoDescriptor;
    probe.detail.clear();
  } else if (mark == kCannotLoadMark && TakeText(bytes, probe.detail) && bytes.empty()) {
    probe.status = PluginProbeStatus::kCannotLoad;
  } else if (mark == kDescribedMark) {
    PluginDescription& d = probe.description;
    if (TakeText(bytes, d.name) && TakeText(bytes, d.version) && TakeText(bytes, d.author) &&
        TakeText(bytes, d.description) && bytes.empty()) {
      probe.status = PluginProbeStatus::kDescribed;
      probe.detail.clear();
    } else {
      // A partly read description is cleared so that it never accompanies kFailed.
      probe.description = {};
    }
  }
  return probe;
}

// Gives an empty text for a normal exit with code 0, which keeps Interpret's detail.
std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return std::string("插件进程因信号 ") + std::to_string(WTERMSIG(status)) + " 而终止";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "插件进程以代码 " + std::to_string(WEXITSTATUS(status)) + " 退出";
  }
  return {};
}

platform::Status ReadElfHeader(const std::string& path, Elf64_Ehdr& header, size_t& got) {
  const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return platform::Status::FromErrno("open " + path);
  // Zero-filling means fields past a short read stay 0; got tells the caller how many bytes are
  // real, and a short file is not an error.
  std::memset(&header, 0, sizeof header);
  const ssize_t n = pread(fd.get(), &header, sizeof header, 0);
  if (n < 0) return platform::Status::FromErrno("read " + path);
  got = static_cast<size_t>(n);
  return platform::Status();
}

}  // namespace

PluginProbe ProbePlugin(const std::string& path, std::chrono::milliseconds time_limit) {
  // The deadline is fixed before fork, so the time limit covers the whole probe.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    PluginProbe failed;
    failed.detail = std::string("pipe: ") + std::strerror(errno);
    return failed;
  }
  platform::UniqueFd reader(pipe_ends[0]);
  platform::UniqueFd writer(pipe_ends[1]);
  const pid_t child = fork();
  if (child == 0) {
    reader.reset();
    RunProbeChild(path, writer.get());
  }
  // errno is captured at once because writer.reset() may change it.
  const int fork_error = errno;
  // The parent must drop its write end, or the read would never see end of file.
  writer.reset();
  if (child < 0) {
    PluginProbe failed;
    failed.detail = std::string("fork: ") + std::strerror(fork_error);
    return failed;
  }
  std::string received;
  const bool complete = ReadUntilClosed(reader.get(), deadline, received);
  reader.reset();
  // Killing on an incomplete read and always calling waitpid means no child is left running or
  // unreaped.
  if (!complete) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete) {
    PluginProbe failed;
    failed.detail = "插件进程没有在限定时间内结束";
    return failed;
  }
  PluginProbe probe = Interpret(received);
  // A child that crashed after sending (in a destructor, say) still sent complete texts; only a
  // child that sent nothing usable is a failure, and its end says why.
  if (probe.status == PluginProbeStatus::kFailed) {
    const std::string end = ExitText(status);
    if (!end.empty()) probe.detail = end;
  }
  return probe;
}

platform::StatusOr<SharedObjectCheck> CheckSharedObjectFile(const std::string& path) {
  Elf64_Ehdr header, own;
  size_t got = 0, own_got = 0;
  if (platform::Status read = ReadElfHeader(path, header, got); !read.ok()) return read;
  // A file shorter than e_ident or without the ELF magic is no shared object.
  if (got < EI_NIDENT || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return SharedObjectCheck::kNotSharedObject;
  }
  if (platform::Status read = ReadElfHeader("/proc/self/exe", own, own_got); !read.ok()) return read;
  // e_type and e_machine sit at the same offsets in 32- and 64-bit headers.
  if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != own.e_ident[EI_DATA]) {
    return SharedObjectCheck::kOtherMachine;
  }
  // 52 bytes (sizeof Elf32_Ehdr) ensures that e_type and e_machine were actually read.
  if (got < sizeof(Elf32_Ehdr) || header.e_type != ET_DYN) return SharedObjectCheck::kNotSharedObject;
  if (header.e_machine != own.e_machine) return SharedObjectCheck::kOtherMachine;
  return SharedObjectCheck::kLoadable;
}

}  // namespace kovra::manager
