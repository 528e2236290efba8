/*
 * Gives the plug-in names offered as choices: the result of a source set through
 * SetPluginChoiceSource if there is one, otherwise each description name from the plug-ins page's
 * last load, in that order.
 */
#include "manager/ui/plugin_choice_source.h"

#include "manager/ui/plugins_page.h"

namespace kovra::manager {
namespace {

// Set and read on the window thread only.
std::function<QStringList()>& Source() {
  static std::function<QStringList()> source;
  return source;
}

}  // namespace

void SetPluginChoiceSource(std::function<QStringList()> source) { Source() = std::move(source); }

QStringList PluginChoices() {
  if (Source()) return Source()();
  QStringList names;
  for (const LoadedPlugin& plugin : LastLoadedPlugins()) names << QString::fromStdString(plugin.description.name);
  return names;
}

}  // namespace kovra::manager
