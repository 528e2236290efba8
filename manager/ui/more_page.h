// The "更多" page: one browser that names the project's page.
#pragma once

#include "manager/ui/page.h"

class QTextBrowser;

namespace kovra::manager {

class ControlBinder;

// The page's controls that the program's code uses, bound once after the page is built.
struct MorePageHandles {
  QTextBrowser* browser = nullptr;

  void Bind(ControlBinder& bind);
};

}  // namespace kovra::manager
