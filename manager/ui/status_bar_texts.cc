#include "manager/ui/status_bar_texts.h"

#include <QLabel>
#include <QTimer>

#include "manager/core/process_status_text.h"
#include "manager/core/traffic_texts.h"
#include "manager/core/uptime_text.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/service_page.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {

StatusBarTexts::StatusBarTexts(ManagerContext& context, QWidget* window)
    : QObject(window),
      context_(context),
      part0_(Control<QLabel>(window, "状态条1.part0")),
      part1_(Control<QLabel>(window, "状态条1.part1")),
      traffic_line_(Control<QLabel>(window, "标签4")) {
  context_.traffic = TrafficTextsFromSnapshot(std::nullopt);
  auto on_tick = [&](const char* timer, void (StatusBarTexts::*handler)()) {
    connect(Control<QTimer>(window, timer), &QTimer::timeout, this, handler);
  };
  on_tick("时钟2", &StatusBarTexts::MirrorServiceStateText);
  on_tick("时钟3", &StatusBarTexts::UpdateProcessStatusText);
  on_tick("时钟6", &StatusBarTexts::UpdateUptimeText);
  on_tick("时钟7", &StatusBarTexts::ReadStatusSharedMemory);
  on_tick("时钟8", &StatusBarTexts::ShowTrafficText);
}

void StatusBarTexts::ReadStatusSharedMemory() {
  context_.traffic = TrafficTextsFromSnapshot(ReadStatusSnapshotText(StatusMemoryName()));
}

void StatusBarTexts::ShowTrafficText() { traffic_line_->setText(QString::fromStdString(TrafficLineText(context_.traffic))); }

QString StatusBarTexts::GetProcessStatusText() const {
  if (context_.ServiceStateText() == kStateRunning) {
    const int pid = context_.worker_pid.load();
    const uint64_t bytes = ReadWorkerResidentBytes(pid, context_.program_folder.toStdString()).value_or(0);
    return QString::fromStdString(WorkerStatusText(pid, context_.traffic.connections, bytes));
  }
  return QString::fromStdString(MachineMemoryText(ReadMachineMemory()));
}

void StatusBarTexts::UpdateProcessStatusText() { part1_->setText(GetProcessStatusText()); }

void StatusBarTexts::MirrorServiceStateText() {
  const QString state = context_.ServiceStateText();
  if (state == kStateRunning && part0_->text().contains("运行")) return;
  part0_->setText(state);
}

void StatusBarTexts::UpdateUptimeText() {
  if (context_.ServiceStateText() != kStateRunning || !context_.main_window) return;
  part0_->setText(QString::fromStdString(NextUptimeText(part0_->text().toStdString())));
}

}  // namespace kovra::manager
