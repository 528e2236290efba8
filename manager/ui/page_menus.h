// The pop-up menus of the pages' lists and their items, made by the main window and handed to each
// page with its controls. Each menu and item also carries its caption as objectName.
#pragma once

class QAction;
class QMenu;

namespace kovra::manager {

struct SiteMenu {
  QMenu* menu = nullptr;
  QAction* new_site = nullptr;
  QAction* edit_site = nullptr;
  QAction* delete_site = nullptr;
  QAction* refresh = nullptr;
};
struct PluginMenu {
  QMenu* menu = nullptr;
  QAction* properties = nullptr;
  QAction* properties_separator = nullptr;  // shown and hidden with the properties item
  QAction* refresh = nullptr;
};
struct MappingMenu {
  QMenu* menu = nullptr;
  QAction* edit = nullptr;
  QAction* remove = nullptr;
  QAction* add = nullptr;
  QAction* refresh = nullptr;
};
struct LogMenu {
  QMenu* menu = nullptr;
  QAction* refresh = nullptr;
  QAction* clear = nullptr;
};
struct CertificateMenu {
  QMenu* menu = nullptr;
  QAction* remove = nullptr;
  QAction* make_default = nullptr;
  QAction* add = nullptr;
};
struct PageMenus {
  SiteMenu sites;
  PluginMenu plugins;
  MappingMenu handler_mappings;
  MappingMenu mime_mappings;
  LogMenu log;
  CertificateMenu certificates;
};

}  // namespace kovra::manager
