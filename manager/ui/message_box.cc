/*
 * Shows every message box through one function that takes style bits and returns results in the
 * system's message-box values. If a handler has been installed, ShowMessage hands it the call with
 * the owner already resolved. Otherwise it builds a real QMessageBox whose icon and buttons are
 * decoded from the style bits. A box given no owner falls back to the default owner, which is held
 * in a QPointer and so reads null once that window is destroyed.
 */
#include "manager/ui/message_box.h"

#include <QMessageBox>
#include <QPointer>

namespace kovra::manager {
namespace {

std::function<int(const MessageBoxCall&)>& Handler() {
  static std::function<int(const MessageBoxCall&)> handler;
  return handler;
}

QPointer<QWidget>& DefaultOwner() {
  static QPointer<QWidget> owner;
  return owner;
}

// The icon is read from the 0xF0 nibble. For example, MB_YESNO | MB_ICONWARNING is 0x34, which
// masks to 0x30 and gives Warning.
QMessageBox::Icon IconOf(unsigned style) {
  switch (style & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

}  // namespace

void SetMessageBoxHandler(std::function<int(const MessageBoxCall&)> handler) {
  Handler() = std::move(handler);
}

void SetDefaultMessageOwner(QWidget* owner) { DefaultOwner() = owner; }

int ShowMessage(const QString& text, unsigned style, const QString& title, QWidget* owner) {
  if (!owner) owner = DefaultOwner();
  if (Handler()) return Handler()({text, style, title, owner});
  QMessageBox box(IconOf(style), title, text, QMessageBox::NoButton, owner);
  // The buttons are read from the low nibble: 0x34 & 0xF = 4 selects Yes and No, and any unknown
  // value gets a single OK button.
  switch (style & 0xF) {
    case MB_YESNO:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    case MB_OKCANCEL:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
  }
  // Any other result, such as OK or a box closed without a listed button, maps to IDOK.
  switch (box.exec()) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    default: return IDOK;
  }
}

}  // namespace kovra::manager
