// Turns window tables into widgets, scaled by the screen's dpi factor.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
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

// Binds a window's typed handles: a struct with one pointer member per control its code uses and a
// member function `void Bind(ControlBinder& bind)` that calls `bind(member, "name")` for each.
// Binding runs once, right after the window is built; from then on the code reaches its controls
// through the struct and never by a name. A name the table lacks, or a control of another class,
// aborts at once; the window tests bind every window (CheckBinding), so such a mistake fails a
// test rather than an operator's session.
class ControlBinder {
 public:
  ControlBinder(const QObject* root, const std::vector<ControlEntry>& table) : root_(root), table_(table) {}

  template <class T>
  void operator()(T*& member, const char* name) {
    if (!InTable(name)) {
      std::fprintf(stderr, "KovraManager: \"%s\" is not in the window's table\n", name);
      std::abort();
    }
    member = Control<T>(root_, QString::fromUtf8(name));
    bound_.insert(name);
  }

  // A control that the builder makes itself rather than a table entry (a status bar's parts).
  template <class T>
  void Part(T*& member, const char* name) {
    member = Control<T>(root_, QString::fromUtf8(name));
  }

  // The table's entries that take input or show state (everything but static labels, pictures,
  // group boxes and tab pages) and that no member took.
  QStringList UnboundActiveEntries() const;

 private:
  bool InTable(std::string_view name) const;

  const QObject* root_;
  const std::vector<ControlEntry>& table_;
  std::set<std::string_view> bound_;
};

// The handles of a window built from `table` under `root`.
template <class Handles>
Handles BindControls(const QObject* root, const std::vector<ControlEntry>& table) {
  Handles handles;
  ControlBinder binder(root, table);
  handles.Bind(binder);
  return handles;
}

// For the window tests: binds `Handles` against `table` under `root` (aborting as above on a member
// the table does not match) and gives the table's active entries that no member took.
template <class Handles>
QStringList CheckBinding(const QObject* root, const std::vector<ControlEntry>& table) {
  Handles handles;
  ControlBinder binder(root, table);
  handles.Bind(binder);
  return binder.UnboundActiveEntries();
}

}  // namespace kovra::manager
