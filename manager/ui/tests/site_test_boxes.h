// Test support for the site windows: message boxes and folder dialogs answered by the test.
#pragma once

#include <QList>

#include "manager/ui/browse_for_folder.h"
#include "manager/ui/message_box.h"

namespace kovra::manager::testing {

// Records every box and answers it with `answer`; restores the real boxes when it goes.
class RecordedBoxes {
 public:
  RecordedBoxes() {
    SetMessageBoxHandler([this](const MessageBoxCall& call) {
      calls.append(call);
      return answer;
    });
  }
  ~RecordedBoxes() { SetMessageBoxHandler({}); }

  QStringList Texts() const {
    QStringList texts;
    for (const MessageBoxCall& call : calls) texts << call.text;
    return texts;
  }
  MessageBoxCall Last() const { return calls.isEmpty() ? MessageBoxCall{} : calls.last(); }

  QList<MessageBoxCall> calls;
  int answer = IDYES;
};

// Answers every folder dialog with `folder` and remembers the last request.
class ChosenFolder {
 public:
  explicit ChosenFolder(QString folder) : folder_(std::move(folder)) {
    SetFolderBrowserHandler([this](QWidget* owner, const QString& title, const QString& initial) {
      this->owner = owner;
      this->title = title;
      this->initial = initial;
      return folder_;
    });
  }
  ~ChosenFolder() { SetFolderBrowserHandler({}); }

  QWidget* owner = nullptr;
  QString title;
  QString initial;

 private:
  QString folder_;
};

}  // namespace kovra::manager::testing
