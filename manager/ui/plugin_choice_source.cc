#include "manager/ui/plugin_choice_source.h"

namespace kovra::manager {
namespace {

// Set and read on the window thread only.
std::function<QStringList()>& Source() {
  static std::function<QStringList()> source;
  return source;
}

}  // namespace

void SetPluginChoiceSource(std::function<QStringList()> source) { Source() = std::move(source); }

QStringList PluginChoices() { return Source() ? Source()() : QStringList(); }

}  // namespace kovra::manager
