// Test support: when KOVRA_SCREENSHOT_DIR is set, windows are saved there as PNG files, so a person
// can look at them (run the tests under Xvfb with QT_QPA_PLATFORM=xcb for real fonts and frames).
#pragma once

#include <QCoreApplication>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstdlib>

namespace kovra::manager::testing {

inline void SaveShot(QWidget* window, const QString& name) {
  const char* folder = std::getenv("KOVRA_SCREENSHOT_DIR");
  if (folder == nullptr || *folder == '\0') return;
  QCoreApplication::processEvents();
  window->grab().save(QString::fromUtf8(folder) + "/" + name + ".png");
}

}  // namespace kovra::manager::testing
