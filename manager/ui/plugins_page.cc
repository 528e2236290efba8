#include "manager/ui/plugins_page.h"

namespace kovra::manager {

std::vector<ControlSpec> PluginsPageControls() { return {}; }

std::unique_ptr<ManagerPage> CreatePluginsPage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
