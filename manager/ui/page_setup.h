// What a page's controller is given when the main window makes it, and how it tells the window
// what changed. Controls, menus and the context come down; news goes up as signals of PageSignals,
// which the main window connects to its menus, tray, status bar, tabs and timers. A page includes
// this header, never main_window.h, and holds no reference to the window.
#pragma once

#include <QObject>
#include <QString>

#include "manager/ui/certificates_page.h"
#include "manager/ui/log_page.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/mappings_page.h"
#include "manager/ui/more_page.h"
#include "manager/ui/page_menus.h"
#include "manager/ui/plugins_page.h"
#include "manager/ui/service_page.h"
#include "manager/ui/settings_page.h"
#include "manager/ui/sites_page.h"
#include "manager/ui/update_page.h"

class QWidget;

namespace kovra::manager {

// The pages' handles, bound once after the pages are built; each page controller takes its own.
struct PageHandles {
  ServicePageHandles service;
  SettingsPageHandles settings;
  SitesPageHandles sites;
  CertificatesPageHandles certificates;
  MappingsPageHandles mappings;
  PluginsPageHandles plugins;
  LogPageHandles log;
  UpdatePageHandles update;
  MorePageHandles more;
};

// Emitted and delivered on the window thread, so the window's slot has run when the emit returns.
// A signal no window has connected (a page tested alone) changes nothing.
class PageSignals : public QObject {
  Q_OBJECT

 signals:
  // The file menu's service items follow the service's state.
  void serviceMenuItemsChanged(bool start_enabled, bool stop_enabled);
  // The tray shows the running picture with the figures' tip, or the stopped picture.
  void trayShowsRunning(const QString& tip);
  void trayShowsStopped();
  // An action that waits for the service holds the state refresh; it resumes after the action.
  void stateRefreshPaused();
  void stateRefreshResumed();
  // The uptime read from the error log, for status-bar part 0, and whether its clock ticks on.
  void uptimeFound(const QString& text);
  void uptimeClockWanted(bool ticking);
  // A newer version was found: its page comes to the front, and the update window opens a moment
  // later with the published text.
  void pageShowRequested(QWidget* page);
  void updateWindowDue(const QString& published_version_text);
};

struct PageSetup {
  ManagerContext& context;
  QWidget* page;  // the tab page the controls are built on
  const PageHandles& controls;
  const PageMenus& menus;
  PageSignals& window;
};

}  // namespace kovra::manager
