// The small window shown while a saved change restarts the service.
#pragma once

#include <QWidget>

#include <vector>

#include "manager/ui/window_table.h"

class QLabel;

namespace kovra::manager {

WindowTable WaitWindowTable();

class ControlBinder;

// The window's controls that its code uses, bound once after the window is built.
struct WaitWindowHandles {
  QLabel* picture = nullptr;

  void Bind(ControlBinder& bind);
};

// Built, scaled and centred at construction; owner is MainWindow (the window stays on top of it, not
// modal).
class WaitWindow : public QWidget {
  Q_OBJECT

 public:
  WaitWindow(QWidget* owner, double dpi_factor);
};

}  // namespace kovra::manager
