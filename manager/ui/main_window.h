// MainWindow: the program's one long-lived window. A header, the tab control with the nine pages,
// the status bar, the traffic line, the hide button, eight timers and eight pop-up menus.
#pragma once

#include <QMenu>
#include <QWidget>

#include <memory>
#include <vector>

#include "manager/ui/manager_context.h"
#include "manager/ui/page.h"
#include "manager/ui/page_menus.h"
#include "manager/ui/page_setup.h"
#include "manager/ui/window_table.h"

class QAction;
class QCloseEvent;
class QEvent;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;

namespace kovra::manager {

class ControlBinder;
class LinkLabel;
class StatusBarTexts;
class TrayIcon;

// The frame's controls and the nine pages of `选择夹1`.
const WindowTable& MainWindowTable();

// The frame's controls that the program's code uses, bound once after the window is built.
struct MainWindowHandles {
  QLabel* title = nullptr;        // the title strip
  QLabel* icon = nullptr;         // the program's icon on the title strip
  QLabel* header = nullptr;       // the header band
  QLabel* version = nullptr;      // the version line on the header band
  LinkLabel* open_folder = nullptr;
  LinkLabel* home_page = nullptr;
  LinkLabel* help = nullptr;
  QTabWidget* tabs = nullptr;     // the nine pages, in PageEntries order
  QWidget* status_bar = nullptr;
  QLabel* status_state = nullptr;    // part 0: the service state or its uptime
  QLabel* status_figures = nullptr;  // part 1: the worker's or the machine's figures
  QLabel* traffic_line = nullptr;
  QPushButton* hide = nullptr;
  QTimer* state_timer = nullptr;          // the service state refresh
  QTimer* state_mirror_timer = nullptr;   // status-bar part 0 follows the state
  QTimer* figures_timer = nullptr;        // status-bar part 1
  QTimer* update_timer = nullptr;         // opens the update window after a newer version is found
  QTimer* log_reload_timer = nullptr;     // the error log's reload
  QTimer* uptime_timer = nullptr;         // one second more on the uptime
  QTimer* status_memory_timer = nullptr;  // TrafficTexts from the status memory
  QTimer* traffic_timer = nullptr;        // the traffic line

  void Bind(ControlBinder& bind);
};

// The frame's pop-up menus and their items, kept as they are made. Each menu and item also carries
// its caption as objectName.
struct FileMenu {
  QMenu* menu = nullptr;
  QAction* show_window = nullptr;
  QAction* view_connections = nullptr;
  QAction* open_folder = nullptr;
  QAction* start_service = nullptr;
  QAction* stop_service = nullptr;
  QAction* restart_service = nullptr;
  QAction* about = nullptr;
  QAction* exit = nullptr;
};
struct HelpMenu {
  QMenu* menu = nullptr;
  QAction* home_page = nullptr;
  QAction* about = nullptr;
};
// The frame's own menus beside the pages' (page_menus.h).
struct MainWindowMenus : PageMenus {
  FileMenu file;
  HelpMenu help;
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(ManagerContext& context);
  ~MainWindow() override;

  ManagerContext& context() { return context_; }
  const MainWindowHandles& Controls() const { return controls_; }
  const MainWindowMenus& Menus() const { return menus_; }
  const PageHandles& PageControls() const { return page_controls_; }
  // The pop-up menu titled `title`, e.g. "虚拟主机(&V)" (for the tests, which name what they press).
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
  // The window's side of the pages' signals.
  void ConnectPages();
  void FillPagesUpTo(int last_fill_step);
  void ConnectFrame();
  void ConnectMenus();
  void BuildDefaultMarks();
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

  // The buttons that take the default mark when focused, and those that lose it then.
  struct DefaultMark {
    QPushButton* focused;
    std::vector<QPushButton*> others;
  };

  ManagerContext& context_;
  MainWindowHandles controls_;
  MainWindowMenus menus_;
  PageHandles page_controls_;
  PageSignals page_signals_;
  QString published_version_text_;  // for the update window that 时钟4 opens
  std::vector<DefaultMark> default_marks_;
  std::vector<std::unique_ptr<ManagerPage>> pages_;
};

}  // namespace kovra::manager
