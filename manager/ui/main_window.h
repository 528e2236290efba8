// MainWindow: the program's one long-lived window. A header, the tab control with the nine pages,
// the status bar, the traffic line, the hide button, eight timers and eight pop-up menus.
#pragma once

#include <QMenu>
#include <QWidget>

#include <memory>
#include <vector>

#include "manager/ui/manager_context.h"
#include "manager/ui/page.h"
#include "manager/ui/window_table.h"

class QEvent;
class QCloseEvent;

namespace kovra::manager {

class ServicePage;
class StatusBarTexts;
class TrayIcon;

// The frame's controls and the nine pages of `选择夹1`.
const WindowTable& MainWindowTable();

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

  // The start-up sequence that follows the window's creation. False when the program is to end:
  // it ran again with rights, or the configuration file is missing (after the fatal box).
  bool InitMainWindow();
  // Limited mode: no rights to control the service; the configuration can still be edited.
  void EnterLimitedMode();

  TrayIcon* Tray() const { return tray_; }
  ServicePage* Service() const;
  StatusBarTexts* StatusTexts() const { return status_texts_; }

  void ShowMainWindow();
  void HideMainWindow();
  // Ends the program: timers, tray and the other windows are released first.
  void ExitProgram();
  void OpenProgramFolder();
  void OpenHomePage();
  void OpenHelpPage();
  // Every link of the window back to its normal colour.
  void ResetLinkColours();
  bool HasEnded() const { return ended_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildMenus();
  void BuildPages();
  void FillPagesUpTo(int last_fill_step);
  void ConnectFrame();
  void ConnectMenus();
  void MarkDefaultButton(QWidget* focused);
  void FillTemplateTexts();
  void SetButtonIcons();
  bool RequestElevation();
  void OnMainWindowDestroyed();
  void OnSessionEnding();

  TrayIcon* tray_ = nullptr;
  StatusBarTexts* status_texts_ = nullptr;
  bool ended_ = false;
  int pages_filled_ = 0;

  ManagerContext& context_;
  std::vector<QMenu*> menus_;
  std::vector<std::unique_ptr<ManagerPage>> pages_;
};

}  // namespace kovra::manager
