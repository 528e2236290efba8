#include "server/worker/plugin_loader.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_rules.h"
#include "server/config/process_globals.h"
#include "server/log/error_log.h"
#include "server/worker/connection_context.h"
#include "server/worker/host_functions.h"
#include "server/worker/plugin_boundary.h"

namespace kovra {
namespace {

// The entry of the plug-in whose init runs on this thread, for SUPPORT_PROC_NEVER_WAITS.
thread_local bool* initialising_never_waits = nullptr;

void LogLoadError(const std::string& name, const char* what = "") {
  WriteErrorLog("[Plugin] Error loading Plugin: " + name + what);
}

}  // namespace

void PluginList::Load(const std::string& name) {
  // Only file names inside Plugins/: a path or ".." could load code from anywhere.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    LogLoadError(name);
    return;
  }
  const std::string path = g_process.executable_directory + "/Plugins/" + name;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    LogLoadError(name);
    return;
  }
  auto init = reinterpret_cast<Kovra_InitPluginProc>(dlsym(library, "Kovra_InitPlugin"));
  if (init == nullptr) {
    dlclose(library);
    LogLoadError(name, ", Cannot locate InitPlugin().");
    return;
  }
  auto describe = reinterpret_cast<Kovra_GetPluginDescProc>(dlsym(library, "Kovra_GetPluginDesc"));
  if (describe == nullptr) {
    dlclose(library);
    LogLoadError(name, ", Cannot locate GetPluginDesc().");
    return;
  }
  auto request = reinterpret_cast<Kovra_PluginProcProc>(dlsym(library, "Kovra_PluginProc"));
  const char* texts[4] = {nullptr, nullptr, nullptr, nullptr};
  std::string plugin_name;
  bool never_waits = false;
  try {
    describe(&texts[0], &texts[1], &texts[2], &texts[3]);
    plugin_name = texts[0] != nullptr ? texts[0] : "";
    initialising_never_waits = &never_waits;
    const int32_t accepted = init(HOST_INTERFACE_VERSION, HostSupportFunction);
    initialising_never_waits = nullptr;
    if (accepted != 1) return;  // refused: stays loaded, not listed
  } catch (...) {
    initialising_never_waits = nullptr;
    LogCaughtException("loading", reinterpret_cast<const void*>(init));
    return;  // as refused
  }
  size_t count = count_.load(std::memory_order_relaxed);
  if (count == kMaxPlugins) {
    LogLoadError(name, ", too many plug-ins.");
    return;
  }
  entries_[count] = Entry{std::move(plugin_name), init, describe, request, never_waits};
  count_.store(count + 1, std::memory_order_release);
}

namespace {

// Plug-in procedures may block for long (a CGI program, a FastCGI exchange), so they run on threads
// of their own and never stall the connections of an I/O thread. A task goes straight to the thread
// that became idle last (one wake-up, no herd on a shared condition); with no idle thread it waits in
// the queue, and a new thread is started while there are fewer than kMaxThreads.
class PluginThreadPool {
 public:
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!idle_.empty()) {
      IdleThread* thread = idle_.back();
      idle_.pop_back();
      thread->task = std::move(task);
      guard.unlock();
      thread->Wake();
      return;
    }
    tasks_.push_back(std::move(task));
    if (threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { Work(); }).detach();
    }
  }

 private:
  static constexpr unsigned kMaxThreads = 256;

  // A futex word per thread: the wait goes straight to the kernel (a semaphore of the library spins on
  // sched_yield first), and the woken thread takes no lock again (a condition variable re-takes its
  // mutex marked as contended, so every hand-off cost one more futex call to unlock it).
  struct IdleThread {
    static constexpr uint32_t kIdle = 0, kSleeping = 1, kWoken = 2;
    std::atomic<uint32_t> state{kIdle};
    std::function<void()> task;  // set under mutex_ by Run, before Wake

    void Wake() {
      if (state.exchange(kWoken, std::memory_order_release) == kSleeping) {
        syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      }
    }
    void AwaitWake() {
      uint32_t expected = kIdle;
      if (state.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
        do {
          syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
        } while (state.load(std::memory_order_acquire) != kWoken);
      }
      state.store(kIdle, std::memory_order_relaxed);  // only this thread waits on it, and only after this
    }
  };

  void Work() {
    // Named apart from the I/O thread that started it, so profiles and /proc tell them apart.
    pthread_setname_np(pthread_self(), "kovra-plugin");
    IdleThread self;
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else {
          idle_.push_back(&self);
        }
      }
      if (!task) {
        self.AwaitWake();
        task = std::move(self.task);  // Run set it before Wake; nobody touches it until this thread idles again
        self.task = nullptr;
      }
      try {
        task();
      } catch (...) {
        LogCaughtException("a plug-in thread's task");
      }
    }
  }

  std::mutex mutex_;  // guards the members below
  std::deque<std::function<void()>> tasks_;
  std::vector<IdleThread*> idle_;
  unsigned threads_ = 0;
};

PluginThreadPool& PluginThreads() {
  static PluginThreadPool* pool = new PluginThreadPool;  // lives as long as the process
  return *pool;
}

}  // namespace

void PluginList::LoadAll(const std::string& loaded_plugins) {
  for (const std::string& name : platform::SplitList(loaded_plugins)) Load(name);
}

const PluginList::Entry* PluginList::Find(std::string_view name) const {
  size_t count = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (entries_[i].name == name) return &entries_[i];
  }
  return nullptr;
}

bool MarkProcNeverWaits() {
  if (initialising_never_waits == nullptr) return false;
  *initialising_never_waits = true;
  return true;
}

namespace {

void CallRequestProcedure(Kovra_PluginProcProc procedure, ConnectionContext& context) {
  try {
    procedure(&context.request_block);
  } catch (...) {
    LogCaughtException("the request procedure", reinterpret_cast<const void*>(procedure));
    FailRequest(context, false);
  }
  EndPluginCall(context);
}

}  // namespace

void RunPluginProc(const PluginList::Entry& plugin, ConnectionContext& context) {
  std::shared_ptr<ConnectionContext> keep = GetContext(context.server, context.conn_id);
  if (!keep) return;
  {
    std::lock_guard<platform::SmallRecursiveMutex> guard(keep->lock);
    keep->plugin_running = true;
  }
  Kovra_PluginProcProc procedure = plugin.request_procedure;
  if (plugin.never_waits) {
    CallRequestProcedure(procedure, *keep);
    return;
  }
  PluginThreads().Run([procedure, keep = std::move(keep)] { CallRequestProcedure(procedure, *keep); });
}

}  // namespace kovra
