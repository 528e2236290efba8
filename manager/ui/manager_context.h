// The program-wide state that every window and page of the program shares. It lives on the window
// thread; only WorkerPid is read and written from other threads.
#pragma once

#include <QString>

#include <atomic>

#include "manager/core/startup_settings.h"
#include "manager/core/traffic_texts.h"
#include "manager/ui/manager_events.h"
#include "manager/ui/service_restart.h"

class QWidget;

namespace kovra::manager {

struct ManagerContext {
  QString program_folder;  // the folder of the program's own file, without a trailing "/"
  QString config_path;     // `ConfigPath`: program_folder + "/Config/Kovra.ini"
  double dpi_factor = 1.0;  // `DpiFactor`
  QWidget* main_window = nullptr;
  StartupSettings startup_settings;  // `StartupSettings`, read once at start
  TrafficTexts traffic;               // `TrafficTexts`, refreshed every second from the status memory
  // The worker's process id as last found in the error log; 0 until found.
  std::atomic<int> worker_pid{0};

  // The service page keeps these as they change: the text of its `ServiceStateLabel`, and limited
  // mode (no rights to control the service).
  QString service_state;
  bool limited_mode = false;

  // Requests between the pages. Emitting one changes nothing of the context itself, so it is
  // allowed through a const context.
  mutable ManagerEvents events;

  ServiceRestart RestartServiceAfterChange(RestartScope scope = RestartScope::kAlways) const {
    ServiceRestart restart;
    restart.scope = scope;
    emit events.serviceRestartRequested(&restart);
    return restart;
  }
  bool IsLimitedMode() const { return limited_mode; }
  void ReloadErrorLogNow() const { emit events.errorLogReloadRequested(); }
  void ReloadErrorLogAsync() const { emit events.errorLogAsyncReloadRequested(); }
  QString ServiceStateText() const { return service_state; }
};

}  // namespace kovra::manager
