// A restart after a saved change as the editor that asked for it sees it: how far it asked the
// restart to go, and what came of it.
#pragma once

#include <QString>

#include "platform/status.h"

namespace kovra::manager {

enum class RestartScope {
  // Stop and start, whatever the service's state, each step telling its own failure in a box.
  kAlways,
  // Only a running service is restarted, and the restart shows no box but the rights warning: the
  // editor tells the outcome in one box of its own.
  kRunningServiceOnly,
};

struct ServiceRestart {
  enum class Outcome {
    kNotRestarted,  // the service does not run (or nothing took the request): nothing was tried
    kRestarted,     // stopped and started again, and it still runs
    kNoRights,      // limited mode: the rights warning was shown
    kStopFailed,
    kStartFailed,
  };

  RestartScope scope = RestartScope::kAlways;
  Outcome outcome = Outcome::kNotRestarted;
  platform::Status failure;  // why the stop or the start failed
};

// "\r\n原因：" and the failure's words; empty when it names none. The service page's action log
// and every box that tells a failed service action give their reason through it.
QString ServiceFailureReasonLine(const platform::Status& failed);

}  // namespace kovra::manager
