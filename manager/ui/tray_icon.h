// MainWindow's notification-area icon: the stopped or the running picture with its tip.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <string>

class QMenu;

namespace kovra::manager {

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // menu pops up on a right click (the file menu).
  TrayIcon(QMenu* menu, QObject* parent);

  void ShowStopped();
  void ShowRunning(const std::string& tip);
  // No icon at all, as after setting the icon with no icon data.
  void Remove();

  bool IsShown() const { return shown_; }
  bool IsRunningIcon() const { return running_; }
  // The tip as given, CR LF kept and cut by CutTrayTip.
  const std::string& Tip() const { return tip_; }

 signals:
  void doubleClicked();

 private:
  void Show(const QIcon& icon, bool running, const std::string& tip);

  QSystemTrayIcon tray_;
  QIcon running_icon_;
  QIcon stopped_icon_;
  std::string tip_;
  bool shown_ = false;
  bool running_ = false;
};

}  // namespace kovra::manager
