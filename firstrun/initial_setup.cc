// InitialSetup: points the first site (Hosts/MyWeb.ini) at the WebRoot folder of the installation
// this program lives in. Run once after installing; reads no arguments.
#include <cstdio>
#include <string>

#include "platform/ini_profile.h"
#include "platform/process_paths.h"

int main() {
  const std::string installation = kovra::platform::ExecutableDirectory();
  const std::string site_file = installation + "/Hosts/MyWeb.ini";
  if (!kovra::platform::WriteProfileString(site_file, "VirtualHost", "doc_root", installation + "/WebRoot").ok()) {
    // A first site left without its document root must not look like a finished set-up.
    std::fprintf(stderr, "InitialSetup: cannot write %s\n", site_file.c_str());
    return 1;
  }
  return 0;
}
