// ConnectionViewWindow: the worker's TCP connections and listening sockets, refreshed every three
// seconds. Loaded hidden at start as a child window of MainWindow; showing it never reloads it, and
// its close box only hides it.
#pragma once

#include <QWidget>

#include <thread>
#include <vector>

#include "manager/core/tcp_connection_table.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace kovra::manager {

const WindowTable& ConnectionViewWindowTable();

class ControlBinder;

// The window's controls that its code uses, bound once after the window is built.
struct ConnectionViewHandles {
  QTreeWidget* list = nullptr;
  QLabel* count = nullptr;
  QPushButton* close = nullptr;
  QTimer* refresh_timer = nullptr;

  void Bind(ControlBinder& bind);
};

class ConnectionViewWindow : public QWidget {
  Q_OBJECT
 public:
  ConnectionViewWindow(ManagerContext& context, QWidget* owner);
  // Stops the timer and waits for a refresh that is still reading /proc.
  ~ConnectionViewWindow() override;

  // One refresh: the rows are read on a thread of their own and put into the list on the window
  // thread. While a refresh runs, another is not started (a tick then does nothing).
  void StartRefresh();
  bool RefreshRunning() const { return refresh_running_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ApplyRows(const std::vector<ConnectionRow>& rows);

  ManagerContext& context_;
  ConnectionViewHandles controls_;
  std::thread refresh_thread_;
  bool refresh_running_ = false;  // window thread only
};

// Loads the window (hidden, owned by the main window) unless it is loaded already; its refresh
// runs from then on. Returns it.
ConnectionViewWindow* LoadConnectionView(ManagerContext& context);

// "查看连接..": makes the window visible (loading it first if the start-up did not).
void OpenConnectionView(ManagerContext& context);

}  // namespace kovra::manager
