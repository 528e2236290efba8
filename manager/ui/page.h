// A page of the main window's tab control. Each page is built from its own control table and has
// one controller, created when the main window starts from a PageSetup (page_setup.h): its controls
// and menus come down, and what the window must show goes up as signals.
#pragma once

#include <memory>
#include <vector>

#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QWidget;

namespace kovra::manager {

struct PageSetup;

class ManagerPage {
 public:
  virtual ~ManagerPage() = default;
  // The page's part of the start-up: fills its controls from the files it shows.
  virtual void Fill() {}
};

// Each page's controls (parent "" = the page) and its controller; defined in <page>_page.cc.
#define KOVRA_DECLARE_PAGE(Name)                                     \
  std::vector<ControlEntry> Name##PageControls();                     \
  std::unique_ptr<ManagerPage> Create##Name##Page(const PageSetup& setup);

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
