/*
 * Declares a single browser control named "更多" filling the page, binds it by that name, and
 * creates a page with no behaviour of its own.
 */
#include "manager/ui/more_page.h"

#include <QTextBrowser>

#include "manager/ui/window_builder.h"

namespace kovra::manager {

std::vector<ControlEntry> MorePageControls() {
  return {{ControlKind::Browser, "更多", "", 1, 25, 464, 213}};
}

void MorePageHandles::Bind(ControlBinder& bind) { bind(browser, "更多"); }

std::unique_ptr<ManagerPage> CreateMorePage(const PageSetup&) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
