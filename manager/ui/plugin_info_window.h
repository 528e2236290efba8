// PluginInfoWindow: one plug-in's name, version, author and description, as its list row shows them.
#pragma once

#include <QString>

#include "manager/ui/window_table.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace kovra::manager {

const WindowTable& PluginInfoWindowTable();

class ControlBinder;

// The window's controls that its code uses, bound once after the window is built.
struct PluginInfoHandles {
  QLabel* icon = nullptr;
  QLabel* name = nullptr;
  QLabel* version = nullptr;
  QLabel* author = nullptr;
  QPlainTextEdit* description = nullptr;
  QPushButton* ok = nullptr;

  void Bind(ControlBinder& bind);
};

// Opens the window, modal over the whole program and owned by `owner`; "确定(&O)" closes and
// destroys it. Returns at once.
void OpenPluginInfoWindow(QWidget* owner, double dpi_factor, const QString& name, const QString& version,
                          const QString& author, const QString& description);

}  // namespace kovra::manager
