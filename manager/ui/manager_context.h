// The program-wide state that every window and page of the program shares. It lives on the window
// thread; only WorkerPid is read and written from other threads.
#pragma once

#include <QString>

#include <atomic>
#include <functional>

class QWidget;

namespace kovra::manager {

struct ManagerContext {
  QString program_folder;  // the folder of the program's own file, without a trailing "/"
  QString config_path;     // `ConfigPath`: program_folder + "/Config/Kovra.ini"
  double dpi_factor = 1.0;  // `DpiFactor`
  QWidget* main_window = nullptr;
  // The worker's process id as last found in the error log; 0 until found.
  std::atomic<int> worker_pid{0};

  // Hooks that one part of the program fills and others call; an unset hook does nothing.
  std::function<void()> restart_service_after_change;  // after every saved change
  std::function<bool()> is_limited_mode;
  std::function<void()> reload_error_log_now;    // on the window thread, at once
  std::function<void()> reload_error_log_async;  // on a thread of its own, applied on the window thread
  std::function<QString()> service_state_text;   // the text of `ServiceStateLabel`

  void RestartServiceAfterChange() const { if (restart_service_after_change) restart_service_after_change(); }
  bool IsLimitedMode() const { return is_limited_mode && is_limited_mode(); }
  void ReloadErrorLogNow() const { if (reload_error_log_now) reload_error_log_now(); }
  void ReloadErrorLogAsync() const { if (reload_error_log_async) reload_error_log_async(); }
  QString ServiceStateText() const { return service_state_text ? service_state_text() : QString(); }
};

}  // namespace kovra::manager
