#include "manager/ui/sites_page.h"

namespace kovra::manager {

std::vector<ControlSpec> SitesPageControls() { return {}; }

std::unique_ptr<ManagerPage> CreateSitesPage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
