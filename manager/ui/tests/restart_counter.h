// Page tests count the restarts that saved changes ask for, in place of the service page's own
// restart, which would act on the machine's service.
#pragma once

#include <QObject>

#include "manager/ui/manager_context.h"

namespace kovra::manager {

// Takes the restart requests of `context` over: whoever took them before (the service page of a
// main window made on `context`) no longer gets them, and each adds one to *restarts. Call it again
// after making a main window on `context`. Each counted restart holds.
inline void CountRestartsInstead(ManagerContext& context, int* restarts) {
  QObject::disconnect(&context.events, &ManagerEvents::serviceRestartRequested, nullptr, nullptr);
  QObject::connect(&context.events, &ManagerEvents::serviceRestartRequested, [restarts](ServiceRestart* restart) {
    ++*restarts;
    restart->outcome = ServiceRestart::Outcome::kRestarted;
  });
}

}  // namespace kovra::manager
