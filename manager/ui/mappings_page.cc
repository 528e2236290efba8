#include "manager/ui/mappings_page.h"

#include <QPushButton>
#include <QTreeWidget>

#include "manager/ui/handler_mappings_panel.h"
#include "manager/ui/main_window.h"
#include "manager/ui/mime_mappings.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {

using K = ControlKind;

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

void MappingsPageHandles::Bind(ControlBinder& bind) {
  bind(mime_list, "MimeList");
  bind(mime_add, "MimeAddButton");
  bind(mime_remove, "MimeDeleteButton");
  bind(handler_list, "HandlerList");
  bind(handler_add, "HandlerAddButton");
  bind(handler_remove, "HandlerDeleteButton");
}

MappingsPage::MappingsPage(MainWindow& window, QWidget* page)
    : mime_(new MimeMappings(window.context(), window.PageControls().mappings, window.Menus().mime_mappings, page)),
      handlers_(new HandlerMappingsPanel(window.context(), window.PageControls().mappings,
                                         window.Menus().handler_mappings, page)) {}

void MappingsPage::Fill() {
  handlers_->Load();
  mime_->Load();
}

std::unique_ptr<ManagerPage> CreateMappingsPage(MainWindow& window, QWidget* page) {
  return std::make_unique<MappingsPage>(window, page);
}

}  // namespace kovra::manager
