// The requests that one part of the program makes and another carries out, as signals: the service
// page restarts the service, the log page reloads the error log. A request that no part has taken
// does nothing. Emitted and delivered on the window thread, so a slot runs inside the emit.
#pragma once

#include <QObject>

namespace kovra::manager {

struct ServiceRestart;

class ManagerEvents : public QObject {
  Q_OBJECT

 signals:
  // After every saved change; the restart fills in *restart's outcome.
  void serviceRestartRequested(kovra::manager::ServiceRestart* restart);
  // Read and shown at once, on the window thread.
  void errorLogReloadRequested();
  // Read on a thread of its own, shown on the window thread.
  void errorLogAsyncReloadRequested();
};

}  // namespace kovra::manager
