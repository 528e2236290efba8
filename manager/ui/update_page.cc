#include "manager/ui/update_page.h"

namespace kovra::manager {

std::vector<ControlSpec> UpdatePageControls() { return {}; }

std::unique_ptr<ManagerPage> CreateUpdatePage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
