/*
 * Reduces the platform key deletion's status to a bool.
 */
#include "manager/core/ini_key.h"

#include "platform/ini_profile.h"

namespace kovra::manager {

bool DeleteIniKey(const std::string& file, const std::string& section, const std::string& key) {
  return platform::DeleteProfileKey(file, section, key).ok();
}

}  // namespace kovra::manager
