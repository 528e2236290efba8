// Opens a plug-in's own configuration file in the operator's editor.
#pragma once

#include <QString>

#include <functional>

class QObject;

namespace kovra::manager {

// Hands path to the first editor that can be started: $VISUAL, else $EDITOR (either may hold
// arguments, split as a command line without a shell), else xdg-open; the path is the last argument,
// and no shell runs. It does not wait for the editor, which outlives the program. When none can be
// started, or the one started ends with a failure status (xdg-open with no program for the file),
// failed runs on the window thread, unless owner has gone by then.
void OpenFileInEditor(const QString& path, QObject* owner, std::function<void()> failed);

}  // namespace kovra::manager
