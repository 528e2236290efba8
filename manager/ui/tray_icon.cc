/*
 * Wraps a QSystemTrayIcon that holds two resource icons and turns a double click into
 * doubleClicked. It remembers the shown state, the icon kind and the cut tip, so callers can query
 * them after ShowStopped, ShowRunning or Remove.
 */
#include "manager/ui/tray_icon.h"

#include <QMenu>

#include "manager/core/traffic_texts.h"

namespace kovra::manager {

TrayIcon::TrayIcon(QMenu* menu, QObject* parent)
    : QObject(parent),
      tray_(this),
      running_icon_(":/kovra/icons/tray_running.png"),
      stopped_icon_(":/kovra/icons/tray_stopped.png") {
  tray_.setContextMenu(menu);
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) emit doubleClicked();
  });
}

void TrayIcon::ShowStopped() { Show(stopped_icon_, false, kStoppedTrayTip); }

void TrayIcon::ShowRunning(const std::string& tip) { Show(running_icon_, true, tip); }

void TrayIcon::Show(const QIcon& icon, bool running, const std::string& tip) {
  tip_ = CutTrayTip(tip);
  running_ = running;
  shown_ = true;
  tray_.setIcon(icon);
  QString text = QString::fromStdString(tip_);
  // The stored tip keeps CR LF; only the shown tooltip gets bare line feeds.
  text.replace("\r\n", "\n");
  tray_.setToolTip(text);
  tray_.show();
}

void TrayIcon::Remove() {
  shown_ = false;
  tray_.hide();
}

}  // namespace kovra::manager
