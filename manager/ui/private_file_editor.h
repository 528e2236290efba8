// Opens a plug-in's own configuration file in the operator's editor.
#pragma once

#include <QString>

namespace kovra::manager {

// Starts, without waiting, the first editor that can be started: $VISUAL, else $EDITOR (either may
// hold arguments, split as a command line without a shell), else xdg-open; the file's path is the
// last argument. False when none could be started. A missing file is left to the editor.
bool OpenFileInEditor(const QString& path);

}  // namespace kovra::manager
