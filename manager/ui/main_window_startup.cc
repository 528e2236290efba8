// MainWindow's start-up sequence: texts, icons, rights, settings, the pages' fill steps, the tray.
#include <QAbstractButton>
#include <QPushButton>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBrowser>
#include <QTimer>

#include <cerrno>
#include <vector>

#include "manager/core/elevation.h"
#include "manager/core/startup_settings.h"
#include "manager/ui/elevation_request.h"
#include "manager/ui/fatal_error.h"
#include "manager/ui/main_window.h"
#include "manager/ui/message_box.h"
#include "manager/ui/service_page.h"
#include "manager/ui/status_bar_texts.h"
#include "manager/ui/tray_icon.h"
#include "manager/ui/window_builder.h"
#include "platform/process_paths.h"

namespace kovra::manager {
namespace {

const QString kProjectEmbedPage = QString(kProjectSite) + "/embed.cap?ver=0.4.6";
constexpr int kFillStepsBeforeFocus = 6;  // log, service, settings, sites, mappings, certificates

const QString kDashes(29, '-');

// Replaces every "#" in the label's text.
void FillHash(QLabel* label, const QString& value) { label->setText(label->text().replace("#", value)); }

void SetIcon(QAbstractButton* button, const char* icon) { button->setIcon(QIcon(QString(":/kovra/icons/") + icon)); }

std::vector<QTimer*> PauseTimers(QWidget* window) {
  std::vector<QTimer*> paused;
  for (QTimer* timer : window->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
    if (timer->isActive()) {
      timer->stop();
      paused.push_back(timer);
    }
  }
  return paused;
}

}  // namespace

bool MainWindow::InitMainWindow() {
  InstallFatalRuntimeErrorHandler();
  SetDefaultMessageOwner(this);
  setWindowIcon(QIcon(":/kovra/icons/program.png"));
  tray_->Remove();

  // The title strip and its icon, the header band.
  QLabel* title = controls_.title;
  title->setText(kProgramTitle);
  title->setIndent(Scaled(24, context_.dpi_factor));
  title->setAutoFillBackground(true);
  title->setStyleSheet("background-color: #1f5fbf; color: white; font-weight: bold;");
  setWindowTitle(kProgramTitle);
  QLabel* icon = controls_.icon;
  icon->setPixmap(QPixmap(":/kovra/icons/program.png").scaled(icon->size()));
  icon->raise();
  controls_.header->setStyleSheet("#图片框1 { background-color: #e8eef8; }");

  FillTemplateTexts();
  controls_.status_state->setText("正在初始化...");
  controls_.status_figures->setText(status_texts_->GetProcessStatusText());
  FillHash(page_controls_.update.current_version, kVersionIdentity);
  SetButtonIcons();

  if (!IsProcessElevated()) {
    // The window stays hidden and the timers wait while the question of rights is open (the request
    // and its box run event loops): this copy may end at once, and no service state may be shown
    // before limited mode is settled.
    const std::vector<QTimer*> paused = PauseTimers(this);
    if (RequestElevation()) {
      tray_->Remove();
      ended_ = true;
      return false;
    }
    ShowMessage("用户账户控制权限申请失败，请在 UAC 对话框中允许本程序。\r\n现在将在受限模式下运行，你只能编辑服务器设置和修改虚拟主机配置。",
                MB_ICONERROR, "柯瓦网站服务器 - Error");
    for (QTimer* timer : paused) timer->start();
    EnterLimitedMode();
  }

  if (!QFileInfo::exists(context_.config_path)) {
    ShowFatalOsErrorBox(ENOENT);
    ended_ = true;
    return false;
  }
  context_.startup_settings = ReadStartupSettings(context_.config_path.toStdString());

  FillPagesUpTo(kFillStepsBeforeFocus);
  controls_.hide->setFocus();
  // The browser loads nothing from the network: it names the project's page as a link.
  QTextBrowser* browser = page_controls_.more.browser;
  browser->setOpenExternalLinks(true);
  browser->setHtml(QString("<p><a href=\"%1\">%1</a></p>").arg(kProjectEmbedPage));
  FillPages();

  tray_->ShowStopped();
  show();
  controls_.traffic_line->setVisible(true);
  return true;
}

void MainWindow::FillTemplateTexts() {
  FillHash(controls_.version, kVersionIdentity);
  FillHash(page_controls_.service.product_label, kServerProductName);
  FillHash(page_controls_.settings.title, kServerProductName);
  FillHash(page_controls_.update.product, kServerProductName);
  const QString description = QString::fromStdString(Service()->ServiceDescription());
  Service()->SetActionLog(kDashes + "\r\n" + description + "\r\n" + kDashes + "\r\n");
}

void MainWindow::SetButtonIcons() {
  const PageHandles& pages = page_controls_;
  SetIcon(pages.settings.apply, "apply.png");
  SetIcon(pages.service.refresh, "refresh.png");
  SetIcon(controls_.hide, "hide.png");
  SetIcon(pages.sites.add, "add.png");
  SetIcon(pages.plugins.add, "add.png");
  SetIcon(pages.certificates.add, "add.png");
  SetIcon(pages.sites.edit, "edit.png");
  SetIcon(pages.sites.remove, "delete.png");
  SetIcon(pages.plugins.disable, "delete.png");
  SetIcon(pages.certificates.remove, "delete.png");
}

// Runs the program again with rights and waits, with nothing shown, until the elevated copy runs.
// True when the request was accepted (the elevated copy carries on), false when it was refused or
// impossible.
bool MainWindow::RequestElevation() { return RunElevatedCopy(platform::ExecutablePath()); }

void MainWindow::EnterLimitedMode() {
  Service()->EnterLimitedMode();
  for (QTimer* clock : {controls_.state_timer, controls_.state_mirror_timer}) {
    clock->stop();
    clock->setInterval(0);
  }
  controls_.status_state->setText(kStateNoRights);
}

}  // namespace kovra::manager
