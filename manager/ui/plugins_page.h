// The plug-ins page: the plug-ins LoadedPlugins names with their descriptor texts; install, disable,
// information window and the link to the plug-in centre.
#pragma once

#include <QString>

#include <functional>
#include <vector>

#include "manager/core/plugin_catalog.h"
#include "manager/ui/page.h"

class QPushButton;
class QTreeWidget;

namespace kovra::manager {

class ControlBinder;
class LinkLabel;

// The page's controls that its code uses, bound once after the page is built.
struct PluginsPageHandles {
  QTreeWidget* list = nullptr;
  QPushButton* add = nullptr;
  QPushButton* disable = nullptr;
  LinkLabel* plugin_centre = nullptr;

  void Bind(ControlBinder& bind);
};

// The plug-ins the page's last load could describe, in load order: the handler-mapping editor offers
// their names. Window thread only.
const std::vector<LoadedPlugin>& LastLoadedPlugins();

// Replaces the file dialog of "安装" (tests): the chooser returns the chosen path or "" when
// cancelled. An empty chooser restores the dialog.
void SetPluginFileChooser(std::function<QString()> chooser);

}  // namespace kovra::manager
