#include "manager/ui/mappings_page.h"

namespace kovra::manager {

std::vector<ControlSpec> MappingsPageControls() { return {}; }

std::unique_ptr<ManagerPage> CreateMappingsPage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
