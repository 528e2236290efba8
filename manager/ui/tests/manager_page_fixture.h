// A temporary installation folder, a main window over it and a recorder of message boxes, for the
// page tests.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <deque>
#include <memory>
#include <vector>

#include "manager/ui/main_window.h"
#include "manager/ui/message_box.h"
#include "restart_counter.h"

namespace kovra::manager {

class PageFixture {
 public:
  PageFixture() {
    QDir(folder_.path()).mkpath("Config");
    QDir(folder_.path()).mkpath("Hosts");
    context_.program_folder = folder_.path();
    context_.config_path = folder_.path() + "/Config/Kovra.ini";
    // Records every box, then answers from the front of answers_. Once the queue is empty, a
    // Yes/No box gets IDYES and any other box gets IDOK, so answers_ = {IDNO} refuses only the
    // first confirmation.
    SetMessageBoxHandler([this](const MessageBoxCall& call) -> int {
      boxes_.push_back(call);
      if (answers_.empty()) return (call.style & MB_YESNO) ? IDYES : IDOK;
      const int answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
    // Built after the paths are set, because the window is constructed from context_.
    window_ = std::make_unique<MainWindow>(context_);
    CountRestartsInstead(context_, &restarts_);
  }
  // The handler captures this, so it is cleared before the fixture's members are destroyed.
  ~PageFixture() { SetMessageBoxHandler({}); }

  QString Path(const QString& relative) const { return folder_.path() + "/" + relative; }
  void Put(const QString& relative, const QByteArray& bytes) const {
    QFile file(Path(relative));
    // On failure QVERIFY records the failure and returns from Put, so the file is left unwritten.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }
  QByteArray Get(const QString& relative) const {
    QFile file(Path(relative));
    // An absent or unreadable file reads as an empty array, which tests use to mean nothing was
    // written.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // The texts of the boxes shown since the last call.
  QStringList TakeBoxes() {
    QStringList texts;
    for (const MessageBoxCall& call : boxes_) texts << call.title + ": " + call.text;
    boxes_.clear();
    return texts;
  }
  // Runs the pending deferred-delete events, so objects scheduled with deleteLater are destroyed
  // before a test checks that they are gone.
  static void DeleteClosedWindows() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // Declared first, so it is destroyed last: the window goes before the folder is removed.
  QTemporaryDir folder_;
  ManagerContext context_;
  std::unique_ptr<MainWindow> window_;
  std::vector<MessageBoxCall> boxes_;
  std::deque<int> answers_;
  int restarts_ = 0;
};

}  // namespace kovra::manager
