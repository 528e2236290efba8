// PluginInfoWindow: one plug-in's name, version, author and description, as its list row shows them.
#pragma once

#include <QString>

#include "manager/ui/window_table.h"

class QWidget;

namespace kovra::manager {

const WindowTable& PluginInfoWindowTable();

// Opens the window, modal over the whole program and owned by `owner`; "确定(&O)" closes and
// destroys it. Returns at once.
void OpenPluginInfoWindow(QWidget* owner, double dpi_factor, const QString& name, const QString& version,
                          const QString& author, const QString& description);

}  // namespace kovra::manager
