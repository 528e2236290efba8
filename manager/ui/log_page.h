// The log page: error.log as a list of time, source and text, reloaded every 30 seconds on a thread
// of its own and on demand, and emptied on request.
#pragma once

#include "manager/ui/page.h"

class QTreeWidget;

namespace kovra::manager {

class ControlBinder;

// The page's controls that its code uses, bound once after the page is built.
struct LogPageHandles {
  QTreeWidget* list = nullptr;

  void Bind(ControlBinder& bind);
};

}  // namespace kovra::manager
