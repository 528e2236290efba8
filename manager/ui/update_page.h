// UpdatePage: the program's version, the published version the update check found, and the links
// to the update window and the updater. Its fill step starts the check (once per run).
#pragma once

#include "manager/ui/page.h"

class QLabel;
class QToolButton;

namespace kovra::manager {

class ControlBinder;
class LinkLabel;

// The page's controls that its code uses, bound once after the page is built.
struct UpdatePageHandles {
  QToolButton* picture = nullptr;
  QLabel* product = nullptr;            // "# 管理器"
  QLabel* current_version = nullptr;    // "当前版本： #"
  QLabel* published_version = nullptr;  // what the check found
  QLabel* verdict = nullptr;            // up to date, or the advice to update
  LinkLabel* run_updater = nullptr;
  LinkLabel* whats_new = nullptr;

  void Bind(ControlBinder& bind);
};

}  // namespace kovra::manager
