// Removing one key of an INI file, for the mapping editors.
#pragma once

#include <string>

namespace kovra::manager {

// Deletes key from section of file; true when the file holds no such key afterwards.
bool DeleteIniKey(const std::string& file, const std::string& section, const std::string& key);

}  // namespace kovra::manager
