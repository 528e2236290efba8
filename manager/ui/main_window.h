// MainWindow: the program's one long-lived window. A header, the tab control with the nine pages,
// the status bar, the traffic line, the hide button, eight timers and eight pop-up menus.
#pragma once

#include <QMenu>
#include <QWidget>

#include <memory>
#include <vector>

#include "manager/ui/manager_context.h"
#include "manager/ui/page.h"
#include "manager/ui/window_spec.h"

namespace kovra::manager {

// The frame's controls and the nine pages of `选择夹1`.
const WindowSpec& MainWindowSpec();

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(ManagerContext& context);
  ~MainWindow() override;

  ManagerContext& context() { return context_; }
  // The pop-up menu titled `title`, e.g. "虚拟主机(&V)".
  QMenu* Menu(const QString& title) const;
  // The page controllers in tab order (ServicePage first).
  ManagerPage* Page(int index) const { return pages_.at(index).get(); }

  // Runs every page's fill step in the start-up order.
  void FillPages();

 private:
  void BuildMenus();
  void BuildPages();

  ManagerContext& context_;
  std::vector<QMenu*> menus_;
  std::vector<std::unique_ptr<ManagerPage>> pages_;
};

}  // namespace kovra::manager
