#include "manager/ui/more_page.h"

namespace kovra::manager {

std::vector<ControlEntry> MorePageControls() {
  return {{ControlKind::Browser, "更多", "", 1, 25, 464, 213}};
}

std::unique_ptr<ManagerPage> CreateMorePage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
