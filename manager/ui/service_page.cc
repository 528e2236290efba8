/*
 * Lays out the service page and drives it: button handlers start, stop, register and remove the
 * service through ServiceControl, and a restart follows each saved change. The state label's text
 * is the page's shared state. SetStateText copies it into the context and derives limited mode
 * from it, and ShowServiceState compares against it so that only a change of state is logged.
 * action_running_ and restart_running_ allow one action at a time and keep refreshes from reading
 * the state in the middle of one. Stop, register and remove pause the window's periodic refresh
 * through a signal and resume it afterwards.
 */
#include "manager/ui/service_page.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <cerrno>

#include "manager/core/traffic_texts.h"
#include "manager/ui/background_call.h"
#include "manager/ui/connection_view_window.h"
#include "manager/ui/page_setup.h"
#include "manager/ui/message_box.h"
#include "manager/ui/wait_window.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;
using namespace std::chrono_literals;

// How long an action waits for the service before it reports a failure.
constexpr auto kStartBound = 10s;
constexpr auto kStopBound = 10s;
// The restart's waits: polls of 100 ms for each phase.
constexpr int kRestartPolls = 30;
// Each wait phase of RestartWithWarnings therefore lasts at least 30 × 100 ms = 3 s before it
// shows its warning box.
constexpr int kRestartPollMs = 100;

QString Text(const std::string& text) { return QString::fromStdString(text); }

// What an action asked while another runs is told: it did nothing.
platform::Status Busy() { return platform::Status::Failed(EBUSY, "另一项服务操作正在进行"); }

}  // namespace

// The second field of each entry is the name Bind looks the control up by, so a renamed entry must
// also be renamed in Bind.
std::vector<ControlEntry> ServicePageControls() {
  return {
      {K::PictureButton, "图形按钮1", "", 3, 34, 64, 64, "", 0, true, false},
      {K::TransparentLabel, "标签2", "", 77, 36, 155, 16, "#"},
      {K::TransparentLabel, "标签3", "", 77, 52, 59, 16, ""},
      {K::MultiLineEdit, "编辑框1", "", 76, 72, 280, 112, ""},
      {K::Button, "启动", "", 364, 63, 88, 26, "启动", 0, true, false},
      {K::Button, "停止", "", 364, 94, 88, 26, "停止", 0, true, false},
      {K::Button, "安装", "", 364, 127, 88, 26, "注册服务", 0, true, false},
      {K::Button, "卸载", "", 364, 158, 88, 26, "卸载服务", 0, true, false},
      {K::Button, "刷新", "", 7, 204, 88, 26, "刷新状态"},
      {K::Button, "查看连接", "", 104, 204, 88, 26, "查看连接.."},
  };
}

// Every name here must match an entry of ServicePageControls.
void ServicePageHandles::Bind(ControlBinder& bind) {
  bind(picture, "图形按钮1");
  bind(product_label, "标签2");
  bind(state_label, "标签3");
  bind(action_log, "编辑框1");
  bind(start, "启动");
  bind(stop, "停止");
  bind(install, "安装");
  bind(remove, "卸载");
  bind(refresh, "刷新");
  bind(view_connections, "查看连接");
}

std::unique_ptr<ManagerPage> CreateServicePage(const PageSetup& setup) { return std::make_unique<ServicePage>(setup); }

ServicePage::ServicePage(const PageSetup& setup)
    : context_(setup.context),
      window_(setup.window),
      control_(context_.program_folder.toStdString()),
      controls_(setup.controls.service) {
  QWidget* page = setup.page;
  // The log is read-only for the operator, so only AppendToActionLog and SetActionLog change it.
  controls_.action_log->setReadOnly(true);
  controls_.action_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QToolButton* picture = controls_.picture;
  picture->setIcon(QIcon(":/kovra/icons/service.png"));
  picture->setIconSize(picture->size());
  picture->setAutoRaise(true);

  // The action log tells how the buttons' actions ended.
  QObject::connect(controls_.start, &QAbstractButton::clicked, page,
                   [this] { platform::IgnoreFailure(StartServiceFromGui()); });
  // The statuses returned by start and stop are dropped here because the action log already tells
  // them. The restart is what reads the returned values.
  QObject::connect(controls_.stop, &QAbstractButton::clicked, page,
                   [this] { platform::IgnoreFailure(StopServiceFromGui()); });
  QObject::connect(controls_.install, &QAbstractButton::clicked, page, [this] { InstallServiceFromGui(); });
  QObject::connect(controls_.remove, &QAbstractButton::clicked, page, [this] { RemoveServiceFromGui(); });
  QObject::connect(controls_.view_connections, &QAbstractButton::clicked, page,
                   [this] { OpenConnectionView(context_); });
  // A progress text is set first, and no state text equals it. ShowServiceState therefore logs the
  // state it finds even when that state is the same as before the click.
  QObject::connect(controls_.refresh, &QAbstractButton::clicked, page, [this] {
    if (ActionUnderWay()) return;
    SetStateText("正在刷新...");
    RefreshServiceStatus();
  });
  // restart is filled in place, so the object the emitter passed receives the outcome and the
  // failure.
  QObject::connect(&context_.events, &ManagerEvents::serviceRestartRequested, page,
                   [this](ServiceRestart* restart) { RestartServiceAfterChange(*restart); });
}

QString ServicePage::StateText() const { return controls_.state_label->text(); }

// Every label change passes through here, which keeps context_.service_state and limited_mode in
// step with the label. Limited mode is on only while the label reads kStateNoRights.
void ServicePage::SetStateText(const QString& text) {
  controls_.state_label->setText(text);
  context_.service_state = text;
  context_.limited_mode = text == kStateNoRights;
}

void ServicePage::AppendToActionLog(const QString& text) {
  QTextCursor cursor = controls_.action_log->textCursor();
  cursor.movePosition(QTextCursor::End);
  // The text is appended at the end even if the operator has put the cursor elsewhere. CR LF pairs
  // become LF before insertion.
  cursor.insertText(QString(text).replace("\r\n", "\n"));
  controls_.action_log->setTextCursor(cursor);
  controls_.action_log->ensureCursorVisible();
}

void ServicePage::SetActionLog(const QString& text) { controls_.action_log->setPlainText(QString(text).replace("\r\n", "\n")); }

void ServicePage::SetServiceMenuItems(bool start_enabled, bool stop_enabled) {
  emit window_.serviceMenuItemsChanged(start_enabled, stop_enabled);
}

void ServicePage::RefreshServiceStatus() {
  // An action shows its own progress and outcome: a state read in its middle (a start not yet taken
  // up by the service) would be logged as a change of its own and flip the buttons back.
  if (ActionUnderWay()) return;
  ShowServiceState();
}

void ServicePage::ShowServiceState() {
  // In limited mode the state is never shown: the label keeps "没有权限" and the buttons stay off.
  if (refreshing_ || StateText() == kStateNoRights) return;
  refreshing_ = true;
  const int state = control_.QueryState();
  // The picture button is enabled only while the service runs, and every other value, including
  // unknown ones, tells the tray the service is stopped.
  controls_.picture->setEnabled(state == kServiceRunning);
  if (state != kServiceRunning) emit window_.trayShowsStopped();

  // A state outside the three known values changes no button, no menu item and no text.
  if (state == kServiceRunning) {
    if (StateText() != kStateRunning) {
      // The error log is reloaded only on the change into running, not on every refresh.
      context_.ReloadErrorLogAsync();
      SetStateText(kStateRunning);
      const int pid = context_.worker_pid.load();
      // A worker_pid of 0 gives the line without a PID.
      AppendToActionLog(pid != 0 ? "\r\nKovra 正在运行, PID [" + QString::number(pid) + "]" : "\r\nKovra 正在运行");
    }
    controls_.stop->setEnabled(true);
    controls_.start->setEnabled(false);
    SetServiceMenuItems(false, true);
    controls_.install->setEnabled(false);
    controls_.remove->setEnabled(false);
    emit window_.trayShowsRunning(QString::fromStdString(RunningTrayTip(context_.traffic)));
  } else if (state == kServiceStopped) {
    if (StateText() != kStateStopped) {
      SetStateText(kStateStopped);
      AppendToActionLog("\r\nKovra 服务已停止");
    }
    controls_.stop->setEnabled(false);
    controls_.start->setEnabled(true);
    SetServiceMenuItems(true, false);
    controls_.install->setEnabled(false);
    controls_.remove->setEnabled(true);
  } else if (state == kServiceNotInstalled) {
    if (StateText() != kStateNotInstalled) {
      SetStateText(kStateNotInstalled);
      AppendToActionLog("\r\nKovra 服务未注册");
    }
    controls_.start->setEnabled(false);
    controls_.stop->setEnabled(false);
    SetServiceMenuItems(false, false);
    controls_.install->setEnabled(true);
    controls_.remove->setEnabled(false);
  }
  refreshing_ = false;
}

platform::Status ServicePage::StartServiceFromGui() {
  // Refused with an EBUSY status while another action runs or in limited mode. Nothing is logged
  // then.
  if (action_running_ || StateText() == kStateNoRights) return Busy();
  action_running_ = true;
  SetStateText("正在启动...");
  AppendToActionLog("\r\n正在启动服务...");
  ServiceControl* control = &control_;
  // The lambda reaches control_ through a raw pointer, so the page must outlive the call. The
  // status is awaited before any outcome line is written.
  const platform::Status started = RunOffWindowThread([control] { return control->Start(kStartBound); });
  if (!started.ok()) {
    SetStateText("启动失败...");
    AppendToActionLog("\r\n服务启动失败！" + ServiceFailureReasonLine(started));
  } else {
    // The label is set straight to running without a query, so the next ShowServiceState finds the
    // text already equal and adds no second log line.
    SetStateText(kStateRunning);
    context_.ReloadErrorLogNow();
    AppendToActionLog("\r\nKovra 正在运行, PID [" + QString::number(context_.worker_pid.load()) + "]");
  }
  action_running_ = false;
  return started;
}

platform::Status ServicePage::StopServiceFromGui() {
  if (action_running_ || StateText() == kStateNoRights) return Busy();
  action_running_ = true;
  SetStateText("正在停止...");
  AppendToActionLog("\r\n正在停止服务...");
  // Unlike the start, the stop sets no final label. The label keeps its progress text, which
  // differs from every state text.
  emit window_.stateRefreshPaused();
  controls_.start->setEnabled(false);
  controls_.stop->setEnabled(false);
  SetServiceMenuItems(false, false);
  ServiceControl* control = &control_;
  const platform::Status stopped = RunOffWindowThread([control] { return control->Stop(kStopBound); });
  if (!stopped.ok()) AppendToActionLog("\r\n服务停止失败！" + ServiceFailureReasonLine(stopped));
  // The next tick shows the state the stop left.
  emit window_.stateRefreshResumed();
  action_running_ = false;
  return stopped;
}

// Register and remove share one routine, and its last flag chooses between refilling the log with
// the service description afterwards and clearing it.
void ServicePage::InstallServiceFromGui() {
  RunServerCommandFromGui("正在安装...", "\r\n正在安装服务...", "/install", "服务安装指令已经成功发送。",
                          "服务安装失败。", true);
}

void ServicePage::RemoveServiceFromGui() {
  RunServerCommandFromGui("正在卸载...", "\r\n正在卸载服务...", "/remove", "服务卸载指令已经成功发送。",
                          "服务卸载失败。", false);
}

void ServicePage::RunServerCommandFromGui(const char* progress, const char* log_line, const char* mode_switch,
                                          const char* sent_message, const char* failed_message, bool install) {
  // This uses the same guard as start and stop, but the outcome is told in a message box instead
  // of being returned.
  if (action_running_ || StateText() == kStateNoRights) return;
  action_running_ = true;
  SetStateText(progress);
  AppendToActionLog(log_line);
  controls_.install->setEnabled(false);
  controls_.remove->setEnabled(false);
  emit window_.stateRefreshPaused();
  controls_.start->setEnabled(false);
  controls_.stop->setEnabled(false);
  SetServiceMenuItems(false, false);
  ServiceControl* control = &control_;
  // mode_switch is copied into a std::string so that the lambda holds its own value.
  const std::string command = mode_switch;
  const platform::Status ran = RunOffWindowThread([control, command] { return control->RunServerCommand(command); });
  if (ran.ok()) {
    ShowMessage(sent_message, MB_ICONINFORMATION, "柯瓦网站服务器");
  } else {
    ShowMessage(QString(failed_message) + "\r\n" + Text(std::string(ran.what())), MB_ICONERROR, "柯瓦网站服务器 - Error");
  }
  emit window_.stateRefreshResumed();
  // Both buttons are turned back on whatever the outcome. The label still holds the progress text,
  // so the next ShowServiceState sets them to the state it finds and logs that state.
  controls_.install->setEnabled(true);
  controls_.remove->setEnabled(true);
  SetActionLog(install ? Text(control_.ReadDescription()) : QString());
  action_running_ = false;
}

void ServicePage::RestartServiceAfterChange(ServiceRestart& restart) {
  using Outcome = ServiceRestart::Outcome;
  // This check comes before the busy check, so even a request that arrives during an action gets
  // the warning and kNoRights.
  if (StateText() == kStateNoRights) {
    ShowMessage("柯瓦网站服务器 所需要的权限不足，因此只能保存设置。\r\n请手动重新启动服务，或给予 柯瓦网站服务器 足够权限。",
                MB_ICONERROR, "权限警告");
    restart.outcome = Outcome::kNoRights;
    return;
  }
  // A request made during another action or restart returns with outcome unchanged.
  if (restart_running_ || action_running_) return;
  if (restart.scope == RestartScope::kAlways) {
    RestartWithWarnings(restart);
    return;
  }
  // A service that does not run reads the saved change when it is next started.
  if (control_.QueryState() != kServiceRunning) return;
  restart_running_ = true;
  QPointer<WaitWindow> wait = new WaitWindow(context_.main_window, context_.dpi_factor);
  wait->show();
  // Each action waits for the service itself and says why it failed; a service that would not stop
  // still runs with the old settings, so no start is tried then.
  restart.outcome = Outcome::kStopFailed;
  restart.failure = StopServiceFromGui();
  if (restart.failure.ok()) {
    ShowServiceState();  // "已经停止" with its line in the action log
    restart.outcome = Outcome::kStartFailed;
    restart.failure = StartServiceFromGui();
    if (restart.failure.ok()) restart.outcome = Outcome::kRestarted;
  }
  // A QPointer reads null if the wait window was deleted in the meantime, and close is skipped
  // then.
  if (wait) wait->close();
  restart_running_ = false;
}

void ServicePage::RestartWithWarnings(ServiceRestart& restart) {
  restart_running_ = true;
  QPointer<WaitWindow> wait = new WaitWindow(context_.main_window, context_.dpi_factor);
  wait->show();
  // The start is tried even when this stop failed. The kept status only decides which failure is
  // reported.
  const platform::Status stopped = StopServiceFromGui();
  // The timer's refreshes wait for the restart's end, so each poll reads the state itself.
  auto wait_for = [this](const char* state) {
    // The wait returns at once when the label already reads the wanted text. After a successful
    // start it does, while after a stop it still holds the progress text and polling begins.
    for (int polls = 0; StateText() != state; ) {
      WaitWithEvents(kRestartPollMs);
      // ShowServiceState is called rather than RefreshServiceStatus because restart_running_ is
      // set, and RefreshServiceStatus would return at once.
      ShowServiceState();
      if (++polls >= kRestartPolls) return false;
    }
    return true;
  };
  if (!wait_for(kStateStopped)) {
    ShowMessage("柯瓦网站服务器 监测到服务未能在规定时间内停止。\r\n建议你手动查看服务状态。", MB_ICONWARNING, "停止失败");
  }
  const platform::Status started = StartServiceFromGui();
  if (!wait_for(kStateRunning)) {
    ShowMessage("柯瓦网站服务器 监测到服务未能在规定时间内正常运行。\r\n建议你手动查看服务状态，或检查配置是否正确。",
                MB_ICONWARNING, "启动失败");
  }
  // The label at the end decides the outcome, not the returned statuses. When it does not read
  // running, a failed stop is reported in preference to the start's status.
  if (StateText() == kStateRunning) {
    restart.outcome = ServiceRestart::Outcome::kRestarted;
  } else {
    restart.outcome = stopped.ok() ? ServiceRestart::Outcome::kStartFailed : ServiceRestart::Outcome::kStopFailed;
    restart.failure = stopped.ok() ? started : stopped;
  }
  if (wait) wait->close();
  restart_running_ = false;
}

void ServicePage::EnterLimitedMode() {
  // Refresh is turned off as well. SetStateText comes last and sets the context's limited_mode,
  // and ShowServiceState returns early from then on.
  for (QPushButton* button : {controls_.refresh, controls_.start, controls_.stop, controls_.install, controls_.remove}) button->setEnabled(false);
  SetServiceMenuItems(false, false);
  SetStateText(kStateNoRights);
}

}  // namespace kovra::manager
