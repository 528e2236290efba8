/*
 * Lists the certificate names from the settings file's SSL list whose own sections are complete.
 */
#include "manager/core/site_certificate_choices.h"

#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {

std::vector<std::string> LoadCertificateChoices(const std::string& config_path) {
  constexpr size_t kValueBuffer = 10240;
  std::vector<std::string> names;
  const std::string list = platform::ReadProfileString(config_path, "SSL", "Cert", "", kValueBuffer);
  for (std::string& name : platform::SplitList(list)) {
    bool complete = true;
    // All three keys are read even after one is found empty, and any empty one drops the name.
    for (const char* key : {"File", "CA", "Secret"}) {
      if (platform::ReadProfileString(config_path, name, key, "", kValueBuffer).empty()) complete = false;
    }
    if (complete) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace kovra::manager
