/*
 * Keeps the main window's status texts current. Five of the window's timers each drive one method.
 * ReadStatusSharedMemory stores the traffic figures in context_.traffic, where ShowTrafficText and
 * GetProcessStatusText (for the connection count) read them. Status part 0 is written by
 * MirrorServiceStateText and by UpdateUptimeText, and the mirror leaves running texts alone so the
 * uptime count survives.
 */
#include "manager/ui/status_bar_texts.h"

#include <QLabel>
#include <QTimer>

#include "manager/core/process_status_text.h"
#include "manager/core/traffic_texts.h"
#include "manager/core/uptime_text.h"
#include "manager/ui/main_window.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/service_page.h"

namespace kovra::manager {

StatusBarTexts::StatusBarTexts(ManagerContext& context, const MainWindowHandles& controls, QWidget* window)
    : QObject(window),
      context_(context),
      part0_(controls.status_state),
      part1_(controls.status_figures),
      traffic_line_(controls.traffic_line) {
  // Gives readers a value before the status-memory timer first fires.
  context_.traffic = TrafficTextsFromSnapshot(std::nullopt);
  connect(controls.state_mirror_timer, &QTimer::timeout, this, &StatusBarTexts::MirrorServiceStateText);
  connect(controls.figures_timer, &QTimer::timeout, this, &StatusBarTexts::UpdateProcessStatusText);
  connect(controls.uptime_timer, &QTimer::timeout, this, &StatusBarTexts::UpdateUptimeText);
  connect(controls.status_memory_timer, &QTimer::timeout, this, &StatusBarTexts::ReadStatusSharedMemory);
  connect(controls.traffic_timer, &QTimer::timeout, this, &StatusBarTexts::ShowTrafficText);
}

void StatusBarTexts::ReadStatusSharedMemory() {
  context_.traffic = TrafficTextsFromSnapshot(ReadStatusSnapshotText(StatusMemoryName()));
}

void StatusBarTexts::ShowTrafficText() { traffic_line_->setText(QString::fromStdString(TrafficLineText(context_.traffic))); }

QString StatusBarTexts::GetProcessStatusText() const {
  if (context_.ServiceStateText() == kStateRunning) {
    const int pid = context_.worker_pid.load();
    // A worker size that cannot be read shows as 0 bytes.
    const uint64_t bytes = ReadWorkerResidentBytes(pid, context_.program_folder.toStdString()).value_or(0);
    return QString::fromStdString(WorkerStatusText(pid, context_.traffic.connections, bytes));
  }
  // When the service is not running, machine memory is shown instead.
  return QString::fromStdString(MachineMemoryText(ReadMachineMemory()));
}

void StatusBarTexts::UpdateProcessStatusText() { part1_->setText(GetProcessStatusText()); }

void StatusBarTexts::MirrorServiceStateText() {
  const QString state = context_.ServiceStateText();
  // While the service runs, a text that already contains "运行" is kept. This lets
  // UpdateUptimeText's text stand instead of being reset each tick.
  if (state == kStateRunning && part0_->text().contains("运行")) return;
  part0_->setText(state);
}

void StatusBarTexts::UpdateUptimeText() {
  if (context_.ServiceStateText() != kStateRunning || !context_.main_window) return;
  // The next uptime is derived from the label's current text, so the count lives only in that
  // label.
  part0_->setText(QString::fromStdString(NextUptimeText(part0_->text().toStdString())));
}

}  // namespace kovra::manager
