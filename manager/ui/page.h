// A page of the main window's tab control. Each page is built from its own control table and has
// one controller, created when the main window starts; the controller takes its controls, the
// menus and the frame's timers from the main window's handles.
#pragma once

#include <memory>
#include <vector>

#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QWidget;

namespace kovra::manager {

class MainWindow;

class ManagerPage {
 public:
  virtual ~ManagerPage() = default;
  // The page's part of the start-up: fills its controls from the files it shows.
  virtual void Fill() {}
};

// Each page's controls (parent "" = the page) and its controller; defined in <page>_page.cc.
#define KOVRA_DECLARE_PAGE(Name)                                     \
  std::vector<ControlEntry> Name##PageControls();                     \
  std::unique_ptr<ManagerPage> Create##Name##Page(MainWindow& window, QWidget* page);

KOVRA_DECLARE_PAGE(Service)
KOVRA_DECLARE_PAGE(Settings)
KOVRA_DECLARE_PAGE(Sites)
KOVRA_DECLARE_PAGE(Certificates)
KOVRA_DECLARE_PAGE(Mappings)
KOVRA_DECLARE_PAGE(Plugins)
KOVRA_DECLARE_PAGE(Log)
KOVRA_DECLARE_PAGE(Update)
KOVRA_DECLARE_PAGE(More)

#undef KOVRA_DECLARE_PAGE

}  // namespace kovra::manager
