// MainWindow's start-up sequence: texts, icons, rights, settings, the pages' fill steps, the tray.
#include <QAbstractButton>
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

// Replaces every "#" in the text of the label or edit named name under root, when it exists (the
// pages of other parts of the program may not have it).
void FillHash(const QObject* root, const char* name, const QString& value) {
  if (auto* label = root->findChild<QLabel*>(name)) {
    label->setText(label->text().replace("#", value));
  } else if (auto* edit = root->findChild<QPlainTextEdit*>(name)) {
    edit->setPlainText(edit->toPlainText().replace("#", value));
  }
}

void SetIconOn(const QObject* root, const char* page, const char* button, const char* icon) {
  const QObject* scope = page[0] ? root->findChild<QObject*>(page) : root;
  if (!scope) return;
  if (auto* target = scope->findChild<QAbstractButton*>(button)) target->setIcon(QIcon(QString(":/kovra/icons/") + icon));
}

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
  auto* title = Control<QLabel>(this, "软件标题标签");
  title->setText(kProgramTitle);
  title->setIndent(Scaled(24, context_.dpi_factor));
  title->setAutoFillBackground(true);
  title->setStyleSheet("background-color: #1f5fbf; color: white; font-weight: bold;");
  setWindowTitle(kProgramTitle);
  auto* icon = Control<QLabel>(this, "软件ICON");
  icon->setPixmap(QPixmap(":/kovra/icons/program.png").scaled(icon->size()));
  icon->raise();
  Control<QWidget>(this, "图片框1")->setStyleSheet("#图片框1 { background-color: #e8eef8; }");

  FillTemplateTexts();
  Control<QLabel>(this, "状态条1.part0")->setText("正在初始化...");
  Control<QLabel>(this, "状态条1.part1")->setText(status_texts_->GetProcessStatusText());
  FillHash(this, "透明标签15", kVersionIdentity);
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
  Control<QWidget>(this, "关闭")->setFocus();
  if (auto* browser = findChild<QTextBrowser*>("更多")) {
    // The browser loads nothing from the network: it names the project's page as a link.
    browser->setOpenExternalLinks(true);
    browser->setHtml(QString("<p><a href=\"%1\">%1</a></p>").arg(kProjectEmbedPage));
  }
  FillPages();

  tray_->ShowStopped();
  show();
  Control<QWidget>(this, "标签4")->setVisible(true);
  return true;
}

void MainWindow::FillTemplateTexts() {
  FillHash(this, "透明标签21", kVersionIdentity);
  FillHash(this, "标签2", kServerProductName);
  FillHash(this, "标签1", kServerProductName);
  FillHash(this, "透明标签13", kServerProductName);
  const QString description = QString::fromStdString(Service()->ServiceDescription());
  Service()->SetActionLog(kDashes + "\r\n" + description + "\r\n" + kDashes + "\r\n");
}

void MainWindow::SetButtonIcons() {
  SetIconOn(this, "SettingsPage", "应用", "apply.png");
  SetIconOn(this, "ServicePage", "刷新", "refresh.png");
  SetIconOn(this, "", "关闭", "hide.png");
  SetIconOn(this, "SitesPage", "添加", "add.png");
  SetIconOn(this, "PluginsPage", "添加插件", "add.png");
  SetIconOn(this, "CertificatesPage", "添加证书", "add.png");
  SetIconOn(this, "SitesPage", "编辑", "edit.png");
  SetIconOn(this, "SitesPage", "删除", "delete.png");
  SetIconOn(this, "PluginsPage", "禁用插件", "delete.png");
  SetIconOn(this, "CertificatesPage", "删除证书", "delete.png");
}

// Runs the program again with rights and waits, with nothing shown, until the elevated copy runs.
// True when the request was accepted (the elevated copy carries on), false when it was refused or
// impossible.
bool MainWindow::RequestElevation() { return RunElevatedCopy(platform::ExecutablePath()); }

void MainWindow::EnterLimitedMode() {
  Service()->EnterLimitedMode();
  for (const char* timer : {"时钟1", "时钟2"}) {
    auto* clock = Control<QTimer>(this, timer);
    clock->stop();
    clock->setInterval(0);
  }
  Control<QLabel>(this, "状态条1.part0")->setText(kStateNoRights);
}

}  // namespace kovra::manager
