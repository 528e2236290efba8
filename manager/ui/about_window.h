// AboutWindow: the program's name and version, a credit line, a contact text, and a picture button
// that starts and stops the program's tune. Opened modally, owned by the main window.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "manager/core/tune_player.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kovra::manager {

const WindowTable& AboutWindowTable();

class ControlBinder;

// The window's controls that its code uses, bound once after the window is built.
struct AboutWindowHandles {
  QToolButton* tune_picture = nullptr;
  QLabel* product_name = nullptr;
  QLabel* version = nullptr;
  QPlainTextEdit* contact = nullptr;
  QPushButton* close = nullptr;

  void Bind(ControlBinder& bind);
};

class AboutWindow : public QDialog {
  Q_OBJECT
 public:
  // player_command: the program that plays the tune (tests pass a stand-in).
  AboutWindow(ManagerContext& context, QWidget* owner,
              std::vector<std::string> player_command = {"aplay", "-q"});
  ~AboutWindow() override;  // any playback stops

  bool TunePlaying() const { return tune_playing_; }
  // The picture button: starts the tune in a loop, or stops it when it plays.
  void ToggleTune();
  // The player's process id while it plays (tests).
  pid_t PlayerProcessId() { return player_.PlayerProcessId(); }

 protected:
  void done(int result) override;

 private:
  TunePlayer player_;
  bool tune_playing_ = false;
};

// "关于(&A)...": shows the window modally and returns when it is closed.
void OpenAboutWindow(ManagerContext& context);

}  // namespace kovra::manager
