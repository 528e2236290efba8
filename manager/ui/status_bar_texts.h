// The live figures of MainWindow: the traffic line, both status-bar parts and the uptime, each
// refreshed by its timer.
#pragma once

#include <QObject>
#include <QString>

class QLabel;

namespace kovra::manager {

struct MainWindowHandles;
struct ManagerContext;

class StatusBarTexts : public QObject {
  Q_OBJECT

 public:
  // Connects the frame's timers of the status bar, the uptime, the status memory and the traffic
  // line; `window` is the frame that `controls` belong to.
  StatusBarTexts(ManagerContext& context, const MainWindowHandles& controls, QWidget* window);

  // `时钟7`: TrafficTexts from the status memory.
  void ReadStatusSharedMemory();
  // `时钟8`: the traffic line.
  void ShowTrafficText();
  // `时钟3`: status-bar part 1.
  void UpdateProcessStatusText();
  QString GetProcessStatusText() const;
  // `时钟2`: status-bar part 0 follows the service state (the uptime text while it runs).
  void MirrorServiceStateText();
  // `时钟6`: one second more on the uptime of part 0.
  void UpdateUptimeText();

 private:
  ManagerContext& context_;
  QLabel* part0_;
  QLabel* part1_;
  QLabel* traffic_line_;
};

}  // namespace kovra::manager
