#include "manager/ui/log_page.h"

namespace kovra::manager {

std::vector<ControlSpec> LogPageControls() { return {}; }

std::unique_ptr<ManagerPage> CreateLogPage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
