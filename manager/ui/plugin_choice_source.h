// The plug-in names that the handler-mapping editor offers: the names of the plug-ins that the last
// load of the plug-in list could read, in its order. Whoever loads that list sets the source; until
// one is set there are no choices.
#pragma once

#include <QStringList>

#include <functional>

namespace kovra::manager {

void SetPluginChoiceSource(std::function<QStringList()> source);
QStringList PluginChoices();

}  // namespace kovra::manager
