/*
 * Lays out the mappings page as two group boxes, each holding a two-column list with "+" and "-"
 * buttons under it. It binds those controls by name and hands each list to its own MappingPanel,
 * which owns the behaviour. Fill loads both lists from their files.
 */
#include "manager/ui/mappings_page.h"

#include <QPushButton>
#include <QTreeWidget>

#include "manager/ui/page_setup.h"
#include "manager/ui/mapping_panel.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {

using K = ControlKind;

// The lists and buttons name their group box as parent, so their left and top are measured inside
// that box. The two column widths match the two header texts.
std::vector<ControlEntry> MappingsPageControls() {
  return {
      {K::GroupBox, "分组框1", "", 4, 26, 228, 212, "MIME 映射"},
      {.kind = K::ListView, .name = "MimeList", .parent = "分组框1", .left = 3, .top = 16, .width = 220,
       .height = 168, .widths = {60, 143}, .items = {"扩展名", "MIME 类型"}},
      {K::Button, "MimeAddButton", "分组框1", 86, 185, 24, 24, "+"},
      {K::Button, "MimeDeleteButton", "分组框1", 113, 185, 24, 24, "-"},
      {K::GroupBox, "分组框2", "", 236, 26, 228, 212, "模块映射"},
      {.kind = K::ListView, .name = "HandlerList", .parent = "分组框2", .left = 3, .top = 16, .width = 220,
       .height = 168, .widths = {60, 160}, .items = {"扩展名", "处理模块(插件)"}},
      {K::Button, "HandlerAddButton", "分组框2", 86, 185, 24, 24, "+"},
      {K::Button, "HandlerDeleteButton", "分组框2", 113, 185, 24, 24, "-"},
  };
}

// These names must match the table above exactly, since binding looks each control up by name.
void MappingsPageHandles::Bind(ControlBinder& bind) {
  bind(mime_list, "MimeList");
  bind(mime_add, "MimeAddButton");
  bind(mime_remove, "MimeDeleteButton");
  bind(handler_list, "HandlerList");
  bind(handler_add, "HandlerAddButton");
  bind(handler_remove, "HandlerDeleteButton");
}

// Both panels are created with the page widget as parent, so the raw pointers stay valid as long
// as the page does.
MappingsPage::MappingsPage(const PageSetup& setup)
    : mime_(CreateMimeMappings(setup.context, setup.controls.mappings, setup.menus.mime_mappings, setup.page)),
      handlers_(CreateHandlerMappings(setup.context, setup.controls.mappings, setup.menus.handler_mappings,
                                      setup.page)) {}

void MappingsPage::Fill() {
  handlers_->Load();
  mime_->Load();
}

// Each call builds a new page from the shared setup; the caller owns the returned page.
std::unique_ptr<ManagerPage> CreateMappingsPage(const PageSetup& setup) {
  return std::make_unique<MappingsPage>(setup);
}

}  // namespace kovra::manager
