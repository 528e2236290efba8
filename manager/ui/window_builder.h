// Turns window tables into widgets, scaled by the screen's dpi factor.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "manager/ui/window_table.h"

namespace kovra::manager {

// The program's default font size in points at 96 dpi.
inline constexpr int kDefaultFontSize = 9;

// Screen horizontal logical dpi / 96 of the primary screen; 1.0 when that is within 1e-7 of zero.
double ScreenDpiFactor();

// A design length at 96 dpi multiplied by the factor, truncated toward zero.
int Scaled(int design, double dpi_factor);

// Creates every control of `controls` inside `host`: objectName, geometry, font, columns, parts,
// timers (children of `host`). Controls whose parent is "" are placed in `host`; others in the
// control of that name created earlier in the table (or already present under `host`).
void BuildControls(QWidget* host, const std::vector<ControlEntry>& controls, double dpi_factor);

// BuildControls, then the window's objectName, caption and scaled size, centred on the primary
// screen.
void BuildWindow(QWidget* window, const WindowTable& table, double dpi_factor);

// The control named `name` under `root`; a missing control is a programming error and aborts with
// its name, so a renamed control fails at once and not as a null pointer later.
template <class T>
T* Control(const QObject* root, const QString& name) {
  T* found = root->findChild<T*>(name);
  if (!found) {
    std::fprintf(stderr, "KovraManager: no control \"%s\"\n", name.toUtf8().constData());
    std::abort();
  }
  return found;
}

}  // namespace kovra::manager
