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
#include <QTimer>
#include <QUrl>

#include "manager/core/startup_settings.h"
#include "manager/ui/link_label.h"
#include "manager/ui/main_window.h"

#include "manager/core/version_identity.h"
#include "manager/ui/service_page.h"
#include "manager/ui/tray_icon.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {


// The buttons that take the default mark when focused, and those that lose it then. A name may be
// "<page>/<button>" for a button of another page.
struct DefaultMark {
  const char* focused;
  std::vector<const char*> others;
};

const std::vector<DefaultMark>& DefaultMarks() {
  static const std::vector<DefaultMark> marks = {
      {"ServicePage/启动", {"关闭", "ServicePage/停止", "ServicePage/刷新", "ServicePage/安装", "ServicePage/卸载",
                         "ServicePage/查看连接"}},
      {"ServicePage/停止", {"关闭", "ServicePage/查看连接", "ServicePage/启动", "ServicePage/刷新", "ServicePage/安装",
                         "ServicePage/卸载"}},
      {"ServicePage/刷新", {"关闭", "ServicePage/启动", "ServicePage/查看连接", "ServicePage/停止"}},
      {"ServicePage/安装", {"ServicePage/启动", "关闭", "ServicePage/停止", "ServicePage/刷新", "ServicePage/查看连接",
                         "ServicePage/卸载", "SettingsPage/应用"}},
      {"ServicePage/卸载", {"ServicePage/启动", "关闭", "ServicePage/停止", "ServicePage/查看连接", "ServicePage/刷新",
                         "ServicePage/安装", "SettingsPage/应用"}},
      {"ServicePage/查看连接", {"ServicePage/启动", "关闭", "ServicePage/停止", "ServicePage/刷新", "ServicePage/安装",
                           "ServicePage/卸载", "SitesPage/添加", "SitesPage/删除", "SitesPage/编辑",
                           "SettingsPage/应用"}},
      {"关闭", {"ServicePage/启动", "ServicePage/查看连接", "ServicePage/停止", "ServicePage/刷新", "ServicePage/安装",
              "ServicePage/卸载", "SitesPage/添加", "SitesPage/删除", "SitesPage/编辑", "SettingsPage/应用"}},
  };
  return marks;
}

// The button named "<page>/<name>" or "<name>" (a control of the frame), null when absent.
QPushButton* FindButton(const QWidget* window, const QString& path) {
  const QStringList parts = path.split('/');
  if (parts.size() == 1) return window->findChild<QPushButton*>(parts[0]);
  const QWidget* page = window->findChild<QWidget*>(parts[0]);
  return page ? page->findChild<QPushButton*>(parts[1]) : nullptr;
}

}  // namespace

void MainWindow::ConnectFrame() {
  connect(Control<QAbstractButton>(this, "关闭"), &QAbstractButton::clicked, this, &MainWindow::HideMainWindow);
  connect(Control<LinkLabel>(this, "透明标签6"), &LinkLabel::clicked, this, &MainWindow::OpenProgramFolder);
  connect(Control<LinkLabel>(this, "透明标签10"), &LinkLabel::clicked, this, &MainWindow::OpenHomePage);
  connect(Control<LinkLabel>(this, "透明标签9"), &LinkLabel::clicked, this, &MainWindow::OpenHelpPage);
  connect(tray_, &TrayIcon::doubleClicked, this, [this] {
    if (isVisible()) {
      HideMainWindow();
    } else {
      ShowMainWindow();
    }
  });
  connect(Control<QTimer>(this, "时钟1"), &QTimer::timeout, this, [this] { Service()->RefreshServiceStatus(); });
  // One filter on the application sees the header's presses, the buttons' focus and every release.
  qApp->installEventFilter(this);
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { OnSessionEnding(); });
}

void MainWindow::ConnectMenus() {
  QMenu* file = Menu("文件(&F)");
  connect(Control<QAction>(file, "显示窗口(&O)..."), &QAction::triggered, this, &MainWindow::ShowMainWindow);
  connect(Control<QAction>(file, "打开程序目录(&P)..."), &QAction::triggered, this, &MainWindow::OpenProgramFolder);
  connect(Control<QAction>(file, "启动服务(&S)..."), &QAction::triggered, this, [this] { Service()->StartServiceFromGui(); });
  connect(Control<QAction>(file, "停止服务(&T)..."), &QAction::triggered, this, [this] { Service()->StopServiceFromGui(); });
  connect(Control<QAction>(file, "重启/重载服务(&R)..."), &QAction::triggered, this,
          [this] { Service()->RestartServiceAfterChange(); });
  connect(Control<QAction>(file, "退出(&Q)..."), &QAction::triggered, this, &MainWindow::ExitProgram);
  connect(Control<QAction>(Menu("帮助(&H)"), "软件网站(&W)"), &QAction::triggered, this, &MainWindow::OpenHelpPage);
}

void MainWindow::MarkDefaultButton(QWidget* focused) {
  for (const DefaultMark& mark : DefaultMarks()) {
    if (FindButton(this, mark.focused) != focused) continue;
    for (const char* other : mark.others) {
      if (QPushButton* button = FindButton(this, other)) button->setDefault(false);
    }
    static_cast<QPushButton*>(focused)->setDefault(true);
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::FocusIn:
      if (widget && widget->window() == this && qobject_cast<QPushButton*>(widget)) MarkDefaultButton(widget);
      break;
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::RightButton || !widget || widget->window() != this) break;
      const QString name = widget->objectName();
      if (name == "软件ICON") {
        Menu("帮助(&H)")->popup(mouse->globalPosition().toPoint());
        return true;
      }
      if (name == "软件标题标签" || name == "透明标签21" || name == "图片框1") {
        Menu("文件(&F)")->popup(mouse->globalPosition().toPoint());
        return true;
      }
      break;
    }
    case QEvent::MouseButtonDblClick:
      if (widget && widget->objectName() == "软件标题标签" && widget->window() == this) {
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
  for (LinkLabel* link : findChildren<LinkLabel*>()) link->ResetColour();
}

void MainWindow::closeEvent(QCloseEvent* event) {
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
      if (windowState() & Qt::WindowMinimized) hide();
    });
  }
}

void MainWindow::ShowMainWindow() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::HideMainWindow() {
  setWindowState(windowState() | Qt::WindowMinimized);
  hide();
}

void MainWindow::OpenProgramFolder() { QDesktopServices::openUrl(QUrl::fromLocalFile(context_.program_folder)); }

void MainWindow::OpenHomePage() { QDesktopServices::openUrl(QUrl(kProjectSite)); }

void MainWindow::OpenHelpPage() { QDesktopServices::openUrl(QUrl(QString(kProjectSite) + "/helps/")); }

void MainWindow::OnSessionEnding() {
  tray_->Remove();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() == "KOVRA_GUI_ABOUT") window->close();
  }
}

void MainWindow::ExitProgram() {
  OnMainWindowDestroyed();
  QApplication::quit();
}

void MainWindow::OnMainWindowDestroyed() {
  if (ended_) return;
  ended_ = true;
  for (const char* timer : {"时钟6", "时钟5", "时钟4", "时钟3", "时钟2", "时钟1"}) Control<QTimer>(this, timer)->stop();
  tray_->Remove();
  // The other windows, in this order: about, connection view, update, site editor.
  for (const char* class_name : {"KOVRA_GUI_ABOUT", "ZENTOR_KOVRA_CONN_VIEW", "KOVRA_GUI_UPDATE", "KOVRA_GUI_A_E_VHOST"}) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->objectName() == class_name) window->close();
    }
  }
  hide();
}

}  // namespace kovra::manager
