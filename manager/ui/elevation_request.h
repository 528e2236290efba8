// Asking for rights: the program runs again through pkexec, and the copy that asked waits, showing
// nothing, until the elevated copy reports that it runs (pkexec itself lasts as long as that copy).
#pragma once

#include <QString>

#include <string>

namespace kovra::manager {

// Runs executable_path again with rights and waits. True when an elevated copy took over: it
// reported that it runs, or it ran and ended (for instance after handing over to an elevated
// instance that already ran); it goes on by itself. False when the request was refused, failed or
// is impossible.
bool RunElevatedCopy(const std::string& executable_path);

// In an elevated copy: the path where the copy that asked waits to hear from it ("" when this copy
// was not started so); the variable is removed, so the programs this copy runs do not see it.
QString TakeElevatedStartNotice();
// Tells the copy that asked (at notice_path, when not empty) that this copy runs.
void ReportElevatedCopyRunning(const QString& notice_path);

}  // namespace kovra::manager
