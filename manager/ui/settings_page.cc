#include "manager/ui/settings_page.h"

namespace kovra::manager {

std::vector<ControlSpec> SettingsPageControls() { return {}; }

std::unique_ptr<ManagerPage> CreateSettingsPage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
