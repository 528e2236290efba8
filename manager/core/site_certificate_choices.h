// The certificate names a site may be bound to, read from the settings file.
#pragma once

#include <string>
#include <vector>

namespace kovra::manager {

// The certificates the server can load, in the order of [SSL] Cert of config_path: each piece of Cert
// whose section has File, CA and Secret. Empty when the file or the list is missing.
std::vector<std::string> LoadCertificateChoices(const std::string& config_path);

}  // namespace kovra::manager
