// ServicePage: the state of the service "Kovra" with its action log, and the buttons that start,
// stop, register and remove it; also the restart that follows every saved change.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "manager/core/service_control.h"
#include "manager/ui/page.h"
#include "manager/ui/service_restart.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kovra::manager {

class PageSignals;
struct PageSetup;

// The texts of `ServiceStateLabel`.
inline constexpr const char* kStateRunning = "正在运行";
inline constexpr const char* kStateStopped = "已经停止";
inline constexpr const char* kStateNotInstalled = "找不到服务";
inline constexpr const char* kStateNoRights = "没有权限";

class ControlBinder;

// The page's controls that its code uses, bound once after the page is built.
struct ServicePageHandles {
  QToolButton* picture = nullptr;
  QLabel* product_label = nullptr;  // "#" is the server's product name
  QLabel* state_label = nullptr;
  QPlainTextEdit* action_log = nullptr;
  QPushButton* start = nullptr;
  QPushButton* stop = nullptr;
  QPushButton* install = nullptr;
  QPushButton* remove = nullptr;
  QPushButton* refresh = nullptr;
  QPushButton* view_connections = nullptr;

  void Bind(ControlBinder& bind);
};

class ServicePage : public ManagerPage {
 public:
  explicit ServicePage(const PageSetup& setup);

  // The start-up fill step: the first state refresh.
  void Fill() override { RefreshServiceStatus(); }

  QString StateText() const;
  void SetStateText(const QString& text);
  // Adds text (CR LF line ends) at the end of `ServiceActionLog`.
  void AppendToActionLog(const QString& text);
  void SetActionLog(const QString& text);
  std::string ServiceDescription() { return control_.ReadDescription(); }

  // Shows the service's state; does nothing while an action or a restart is under way.
  void RefreshServiceStatus();
  // Ok when the service runs (or, for the stop, has stopped); else the reason, as the action log
  // tells it.
  platform::Status StartServiceFromGui();
  platform::Status StopServiceFromGui();
  void InstallServiceFromGui();
  void RemoveServiceFromGui();
  // Fills in restart's outcome (see RestartScope for how far it goes).
  void RestartServiceAfterChange(ServiceRestart& restart);
  void RestartServiceAfterChange() {
    ServiceRestart restart;
    RestartServiceAfterChange(restart);
  }

  // Limited mode: the service buttons are disabled for good and the label reads "没有权限".
  void EnterLimitedMode();

 private:
  bool ActionUnderWay() const { return action_running_ || restart_running_; }
  // The Part's restart: stop, wait, start, wait, each wait ending in a warning of its own.
  void RestartWithWarnings(ServiceRestart& restart);
  // The state query and its display, which RefreshServiceStatus runs when no action is under way.
  void ShowServiceState();
  void SetServiceMenuItems(bool start_enabled, bool stop_enabled);
  void RunServerCommandFromGui(const char* progress, const char* log_line, const char* mode_switch,
                               const char* sent_message, const char* failed_message, bool install);

  ManagerContext& context_;
  PageSignals& window_;  // menus, tray and the state refresh follow its signals
  ServiceControl control_;
  const ServicePageHandles controls_;
  // One service action (or restart) at a time; no state refresh runs during one.
  bool action_running_ = false;
  bool restart_running_ = false;
  bool refreshing_ = false;
};

}  // namespace kovra::manager
