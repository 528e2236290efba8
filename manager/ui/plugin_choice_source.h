// The plug-in names that the handler-mapping editor offers: the names of the plug-ins that the
// plug-ins page's last load could describe, in its order.
#pragma once

#include <QStringList>

#include <functional>

namespace kovra::manager {

// Replaces where the names come from (tests); an empty source restores the plug-ins page.
void SetPluginChoiceSource(std::function<QStringList()> source);
QStringList PluginChoices();

}  // namespace kovra::manager
