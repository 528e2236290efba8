// MainWindow's frame: hiding instead of closing, the tray, the header's links and menus, the default
// button mark, and the release of everything when the program ends.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSessionManager>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>

#include "manager/core/startup_settings.h"
#include "manager/ui/link_label.h"
#include "manager/ui/main_window.h"

#include "manager/core/version_identity.h"
#include "manager/ui/about_window.h"
#include "manager/ui/connection_view_window.h"
#include "manager/ui/service_page.h"
#include "manager/ui/tray_icon.h"
#include "manager/ui/update_window.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

// Both intervals are one second. The state refresh restarts at this rate whenever the pages resume
// it, and the uptime clock adds a second per tick while the service page wants it running.
constexpr int kStateRefreshMs = 1000;
constexpr int kUptimeTickMs = 1000;
// The update window opens a moment after a newer version is found.
constexpr int kUpdateWindowDelayMs = 200;

}  // namespace

// Wires the hide button, the three header links, the tray's double-click and three timers to their
// handlers. It then builds the default marks, the application-wide event filter and the
// session-end hook. controls_ and page_controls_ must already be bound.
void MainWindow::ConnectFrame() {
  connect(controls_.hide, &QAbstractButton::clicked, this, &MainWindow::HideMainWindow);
  connect(controls_.open_folder, &LinkLabel::clicked, this, &MainWindow::OpenProgramFolder);
  connect(controls_.home_page, &LinkLabel::clicked, this, &MainWindow::OpenHomePage);
  connect(controls_.help, &LinkLabel::clicked, this, &MainWindow::OpenHelpPage);
  // A double-click on the tray flips the window: if it is visible it hides, and if it is hidden it
  // is shown, raised and activated.
  connect(tray_, &TrayIcon::doubleClicked, this, [this] {
    if (isVisible()) {
      HideMainWindow();
    } else {
      ShowMainWindow();
    }
  });
  connect(controls_.state_timer, &QTimer::timeout, this, [this] { Service()->RefreshServiceStatus(); });
  connect(controls_.log_reload_timer, &QTimer::timeout, this, [this] { context_.ReloadErrorLogAsync(); });
  connect(controls_.update_timer, &QTimer::timeout, this, [this] {
    // The timer is stopped first, so it fires once per request. It reads published_version_text_,
    // which updateWindowDue sets just before starting it.
    controls_.update_timer->stop();
    OpenUpdateWindow(context_, published_version_text_);
  });
  BuildDefaultMarks();
  // One filter on the application sees the header's presses, the buttons' focus and every release.
  qApp->installEventFilter(this);
  // When the desktop session asks for data to be saved, the tray icon goes and any about window
  // closes.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { OnSessionEnding(); });
}

void MainWindow::ConnectMenus() {
  const FileMenu& file = menus_.file;
  connect(file.show_window, &QAction::triggered, this, &MainWindow::ShowMainWindow);
  connect(file.open_folder, &QAction::triggered, this, &MainWindow::OpenProgramFolder);
  // Start and stop return an outcome that is dropped here. Restart goes through the service page's
  // restart-after-change path.
  connect(file.start_service, &QAction::triggered, this, [this] { platform::IgnoreFailure(Service()->StartServiceFromGui()); });
  connect(file.stop_service, &QAction::triggered, this, [this] { platform::IgnoreFailure(Service()->StopServiceFromGui()); });
  connect(file.restart_service, &QAction::triggered, this, [this] { Service()->RestartServiceAfterChange(); });
  connect(file.exit, &QAction::triggered, this, &MainWindow::ExitProgram);
  connect(menus_.help.home_page, &QAction::triggered, this, &MainWindow::OpenHelpPage);
  // Loaded hidden at start; its refresh runs from now on.
  LoadConnectionView(context_);
  connect(file.view_connections, &QAction::triggered, this, [this] { OpenConnectionView(context_); });
  // The File menu's About item and the Help menu's About item open the same about window.
  for (QAction* about : {file.about, menus_.help.about})
    connect(about, &QAction::triggered, this, [this] { OpenAboutWindow(context_); });
}

void MainWindow::ConnectPages() {
  const PageSignals* pages = &page_signals_;
  // The service page decides which of start and stop can be used, and the file menu's two items
  // follow its choice.
  connect(pages, &PageSignals::serviceMenuItemsChanged, this, [this](bool start_enabled, bool stop_enabled) {
    menus_.file.start_service->setEnabled(start_enabled);
    menus_.file.stop_service->setEnabled(stop_enabled);
  });
  connect(pages, &PageSignals::trayShowsRunning, this, [this](const QString& tip) { tray_->ShowRunning(tip.toStdString()); });
  connect(pages, &PageSignals::trayShowsStopped, this, [this] { tray_->ShowStopped(); });
  connect(pages, &PageSignals::stateRefreshPaused, this, [this] { controls_.state_timer->stop(); });
  // QTimer::start restarts the interval from zero, so a resume never fires early.
  connect(pages, &PageSignals::stateRefreshResumed, this, [this] { controls_.state_timer->start(kStateRefreshMs); });
  connect(pages, &PageSignals::uptimeFound, this, [this](const QString& text) { controls_.status_state->setText(text); });
  connect(pages, &PageSignals::uptimeClockWanted, this, [this](bool ticking) {
    if (ticking) {
      controls_.uptime_timer->start(kUptimeTickMs);
    } else {
      controls_.uptime_timer->stop();
    }
  });
  connect(pages, &PageSignals::pageShowRequested, this, [this](QWidget* page) { controls_.tabs->setCurrentWidget(page); });
  // For example, two updateWindowDue signals 100 ms apart both overwrite the text and restart the
  // 200 ms timer. One window then opens 200 ms after the second signal and shows the second text.
  connect(pages, &PageSignals::updateWindowDue, this, [this](const QString& published_version_text) {
    published_version_text_ = published_version_text;
    controls_.update_timer->start(kUpdateWindowDelayMs);
  });
}

// Each entry pairs a button with the buttons whose default flag it clears when it takes focus. The
// pointers are copied now, so a button added later needs its own entry and a place in the other
// lists.
void MainWindow::BuildDefaultMarks() {
  const ServicePageHandles& service = page_controls_.service;
  const SitesPageHandles& sites = page_controls_.sites;
  QPushButton* apply = page_controls_.settings.apply;
  QPushButton* hide = controls_.hide;
  default_marks_ = {
      {service.start, {hide, service.stop, service.refresh, service.install, service.remove, service.view_connections}},
      {service.stop, {hide, service.view_connections, service.start, service.refresh, service.install, service.remove}},
      {service.refresh, {hide, service.start, service.view_connections, service.stop}},
      {service.install,
       {service.start, hide, service.stop, service.refresh, service.view_connections, service.remove, apply}},
      {service.remove,
       {service.start, hide, service.stop, service.view_connections, service.refresh, service.install, apply}},
      {service.view_connections,
       {service.start, hide, service.stop, service.refresh, service.install, service.remove, sites.add, sites.remove,
        sites.edit, apply}},
      {hide,
       {service.start, service.view_connections, service.stop, service.refresh, service.install, service.remove,
        sites.add, sites.remove, sites.edit, apply}},
  };
  // A site button takes the mark from the frame's buttons and from the other site buttons.
  for (QPushButton* site : {sites.add, sites.edit, sites.remove}) {
    // For example, focusing sites.edit clears the default flag on the six service buttons, hide,
    // apply and all three site buttons, edit included. It then sets the flag on edit again.
    default_marks_.push_back({site,
                              {service.start, service.stop, service.refresh, service.install, service.remove,
                               service.view_connections, hide, apply, sites.add, sites.edit, sites.remove}});
  }
}

// A linear search over default_marks_; a focused widget with no entry changes nothing. Clearing
// before setting matters because a site button is in its own list.
void MainWindow::MarkDefaultButton(QWidget* focused) {
  for (const DefaultMark& mark : default_marks_) {
    if (mark.focused != focused) continue;
    for (QPushButton* other : mark.others) other->setDefault(false);
    mark.focused->setDefault(true);
  }
}

// Because this filter is installed on the application, it sees events for every object of every
// window. The window() checks keep it to this window. Returning true swallows a right press or
// double-click that opened a menu or the folder; every other event goes on to its target.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::FocusIn:
      if (widget && widget->window() == this && qobject_cast<QPushButton*>(widget)) MarkDefaultButton(widget);
      break;
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Only right presses on this window's widgets go further. The icon brings up the help menu,
      // and the title strip, version line or header band bring up the file menu.
      if (mouse->button() != Qt::RightButton || !widget || widget->window() != this) break;
      if (widget == controls_.icon) {
        menus_.help.menu->popup(mouse->globalPosition().toPoint());
        return true;
      }
      if (widget == controls_.title || widget == controls_.version || widget == controls_.header) {
        menus_.file.menu->popup(mouse->globalPosition().toPoint());
        return true;
      }
      break;
    }
    case QEvent::MouseButtonDblClick:
      if (widget && widget == controls_.title) {
        OpenProgramFolder();
        return true;
      }
      break;
    case QEvent::MouseButtonRelease:
      // A release anywhere on the window but a link puts the links' colours back.
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && widget && widget->window() == this &&
          !qobject_cast<LinkLabel*>(widget)) {
        ResetLinkColours();
      }
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::ResetLinkColours() {
  // The search covers every descendant, so links on every page are reset, not only the header's.
  for (LinkLabel* link : findChildren<LinkLabel*>()) link->ResetColour();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Once OnMainWindowDestroyed has set ended_, a close goes through; before that, closing becomes
  // a hide.
  if (ended_) return QWidget::closeEvent(event);
  // Closing only hides the window; the program goes on in the tray.
  event->ignore();
  HideMainWindow();
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && isVisible()) {
    // Hiding inside the state change would confuse the window system; do it right after.
    QTimer::singleShot(0, this, [this] {
      // The queued call checks the state again, so a window restored in the meantime is not
      // hidden.
      if (windowState() & Qt::WindowMinimized) hide();
    });
  }
}

void MainWindow::ShowMainWindow() {
  // The minimised bit is cleared before showNormal, which undoes the state that HideMainWindow
  // leaves behind.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::HideMainWindow() {
  // Setting the minimised bit on a visible window also queues changeEvent's hide, and that hide
  // then finds the window already hidden.
  setWindowState(windowState() | Qt::WindowMinimized);
  hide();
}

void MainWindow::OpenProgramFolder() { QDesktopServices::openUrl(QUrl::fromLocalFile(context_.program_folder)); }

void MainWindow::OpenHomePage() { QDesktopServices::openUrl(QUrl(kProjectSite)); }

// The help page is the project site followed by "/helps/".
void MainWindow::OpenHelpPage() { QDesktopServices::openUrl(QUrl(QString(kProjectSite) + "/helps/")); }

// It removes the tray icon and closes windows whose objectName is the about window's. It stops no
// timers and leaves ended_ alone.
void MainWindow::OnSessionEnding() {
  tray_->Remove();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() == "KOVRA_GUI_ABOUT") window->close();
  }
}

void MainWindow::ExitProgram() {
  // Releasing comes before quitting the event loop. ended_ is set by then, so a close arriving
  // afterwards is let through.
  OnMainWindowDestroyed();
  QApplication::quit();
}

void MainWindow::OnMainWindowDestroyed() {
  // ended_ guards against a second run. The six timers listed are stopped, the tray icon is
  // removed, and the other windows close before this one hides.
  if (ended_) return;
  ended_ = true;
  for (QTimer* timer : {controls_.uptime_timer, controls_.log_reload_timer, controls_.update_timer,
                        controls_.figures_timer, controls_.state_mirror_timer, controls_.state_timer})
    timer->stop();
  tray_->Remove();
  // The other windows, in this order: about, connection view, update, site editor.
  for (const char* class_name : {"KOVRA_GUI_ABOUT", "ZENTOR_KOVRA_CONN_VIEW", "KOVRA_GUI_UPDATE", "KOVRA_GUI_A_E_VHOST"}) {
    // Every top-level window is checked for each name, so all windows that share one name close.
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->objectName() == class_name) window->close();
    }
  }
  hide();
}

}  // namespace kovra::manager
