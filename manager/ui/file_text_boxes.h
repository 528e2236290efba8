// The windows' side of file text (manager/core/file_text.h): bytes read from the program's files,
// error.log and the update server shown as text, and a box's text turned back into the bytes to
// write, so that a value the operator did not change keeps its bytes.
#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "manager/core/file_text.h"

namespace kovra::manager {

inline QString ShownFileText(std::string_view bytes) { return QString::fromStdString(TextFromFileBytes(bytes)); }

// The bytes to write for a box that was filled from original: original when the box still shows it.
inline std::string BytesOfBox(const QString& shown, std::string_view original) {
  return BytesToWrite(shown.toStdString(), original);
}

}  // namespace kovra::manager
