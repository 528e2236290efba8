/*
 * Builds the About dialog from its window table and fills its "#" markers with the product name
 * and the program's own version identity. The picture button starts and stops a tune through
 * TunePlayer, and tune_playing_ tracks whether it plays. ToggleTune flips that flag, done() stops
 * a playing tune before the dialog closes, and the destructor stops the player as well.
 * OpenAboutWindow raises an About dialog that is already a child of the main window; otherwise it
 * creates one, runs it modally and deletes it.
 */
#include "manager/ui/about_window.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include "manager/core/about_tune.h"
#include "manager/core/update_check.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

constexpr char kProductName[] = "Kovra Web Server";
constexpr char kCreditLine[] = "由 Kovra 项目的开发者编写和维护。";
constexpr char kContactText[] =
    "Kovra 是一个多站点网站服务器。\n"
    "使用中遇到问题或有任何建议，请与服务器管理员联系，"
    "或到项目网站留言。";

// The divider has no kind of its own in the window tables: a one-pixel line, drawn grey because it
// is disabled.
void AddDivider(QWidget* window, double dpi_factor) {
  auto* divider = new QFrame(window);
  divider->setObjectName("分隔条1");
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  // The height stays at least one pixel, however small the dpi factor makes the scaled value.
  divider->setGeometry(Scaled(16, dpi_factor), Scaled(159, dpi_factor), Scaled(376, dpi_factor),
                       std::max(1, Scaled(1, dpi_factor)));
  divider->setEnabled(false);
}

}  // namespace

const WindowTable& AboutWindowTable() {
  // The first field matches the object name that OpenAboutWindow looks for among the main window's
  // children; "标签2" is built with empty text and is not bound.
  static const WindowTable table{"KOVRA_GUI_ABOUT",
                               "关于 #",
                               404,
                               232,
                               {
                                   {K::PictureButton, "图形按钮1", "", 9, 14, 32, 32},
                                   {K::Label, "标签1", "", 56, 12, 216, 16, "# 服务管理器"},
                                   {K::Label, "标签4", "", 56, 30, 240, 16, kCreditLine},
                                   {K::Label, "标签2", "", 56, 47, 336, 16, ""},
                                   {K::MultiLineEdit, "编辑框1", "", 56, 74, 328, 78, kContactText},
                                   {K::Label, "标签3", "", 19, 164, 224, 16, "主程序版本：#"},
                                   {K::Button, "按钮1", "", 303, 168, 88, 26, "关闭"},
                               }};
  return table;
}

void AboutWindowHandles::Bind(ControlBinder& bind) {
  bind(tune_picture, "图形按钮1");
  bind(product_name, "标签1");
  bind(version, "标签3");
  bind(contact, "编辑框1");
  bind(close, "按钮1");
}

AboutWindow::AboutWindow(ManagerContext& context, QWidget* owner, std::vector<std::string> player_command)
    : QDialog(owner), player_(std::move(player_command)) {
  BuildWindow(this, AboutWindowTable(), context.dpi_factor);
  AddDivider(this, context.dpi_factor);
  // Binding looks controls up by name, so it must come after BuildWindow has created them.
  const auto controls = BindControls<AboutWindowHandles>(this, AboutWindowTable().controls);
  const QString identity = QString::fromUtf8(kOwnVersionIdentity.data(), kOwnVersionIdentity.size());
  // replace changes every '#' in place, so "# 服务管理器" becomes "Kovra Web Server 服务管理器".
  controls.product_name->setText(controls.product_name->text().replace('#', kProductName));
  controls.version->setText(controls.version->text().replace('#', identity));
  // The title "关于 #" comes from the table, so it is filled the same way as the labels.
  setWindowTitle(windowTitle().replace('#', identity));
  controls.contact->setReadOnly(true);

  QToolButton* picture = controls.tune_picture;
  // Without an application icon, the style's standard computer icon is used instead.
  const QIcon icon = QApplication::windowIcon().isNull() ? QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)
                                                         : QApplication::windowIcon();
  picture->setIcon(icon);
  // The icon takes the button's full size from the table.
  picture->setIconSize(picture->size());
  connect(picture, &QToolButton::clicked, this, &AboutWindow::ToggleTune);
  connect(controls.close, &QPushButton::clicked, this, &QDialog::accept);
}

// Stops playback even on paths that never reached done().
AboutWindow::~AboutWindow() { player_.Stop(); }

void AboutWindow::ToggleTune() {
  if (tune_playing_) {
    player_.Stop();
    tune_playing_ = false;
  } else {
    player_.Start(BuildAboutTuneWav());
    tune_playing_ = true;
  }
}

void AboutWindow::done(int result) {
  // Every way of closing a QDialog (accept, Escape, the title-bar close) ends in done, so the tune
  // stops before the dialog is hidden.
  if (tune_playing_) ToggleTune();
  QDialog::done(result);
}

void OpenAboutWindow(ManagerContext& context) {
  if (context.main_window) {
    // Open already (the tray menu still works while it is): bring it to the front.
    if (auto* open = context.main_window->findChild<AboutWindow*>("KOVRA_GUI_ABOUT", Qt::FindDirectChildrenOnly)) {
      open->raise();
      open->activateWindow();
      return;
    }
  }
  // On the heap: the main window deletes its child windows when it goes, even while this one runs
  // its modal loop.
  QPointer<AboutWindow> window = new AboutWindow(context, context.main_window);
  window->exec();
  // The QPointer is null if the main window deleted the dialog during exec, and deleting null does
  // nothing.
  delete window.data();
}

}  // namespace kovra::manager
