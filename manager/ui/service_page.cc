#include "manager/ui/service_page.h"

namespace kovra::manager {

std::vector<ControlSpec> ServicePageControls() { return {}; }

std::unique_ptr<ManagerPage> CreateServicePage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
