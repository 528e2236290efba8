// Every message box of the program goes through ShowMessage, so tests can see and answer them.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace kovra::manager {

// Style bits and results with the values of the system's message boxes.
enum : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNO = 0x4,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

struct MessageBoxCall {
  QString text;
  unsigned style;
  QString title;
  QWidget* owner;
};

// Shows a modal box owned by `owner`, else by the main window when there is one; returns the
// button pressed (IDOK, IDYES, IDNO, ...).
int ShowMessage(const QString& text, unsigned style, const QString& title, QWidget* owner = nullptr);

// Replaces the boxes with `handler` (tests); an empty handler restores the real boxes.
void SetMessageBoxHandler(std::function<int(const MessageBoxCall&)> handler);

// The window that owns boxes shown without an owner (set by the main window while it lives).
void SetDefaultMessageOwner(QWidget* owner);

}  // namespace kovra::manager
