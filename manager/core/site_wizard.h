// The new-site wizard's rules: the check of each input step, the summary and the site file it writes.
#pragma once

#include <string>

#include "platform/status.h"

namespace kovra::manager {

inline constexpr char kWizardTitle[] = "新建网站向导";

// The wizard's boxes as typed.
struct NewSiteFields {
  std::string name;
  std::string host;
  std::string port = "80";
  std::string folder;
  std::string default_pages = "index.php,index.asp,index.aspx,default.asp,default.aspx,index.html,index.htm";
  bool allow_plugins = false;
};

// The checks of the input pages that refuse: each gives the refusal for fields, or "" when its page
// may be left forward. Emptiness is tested on the texts as typed; nothing is trimmed.
using WizardFieldCheck = std::string (*)(const NewSiteFields& fields);
std::string CheckSiteName(const NewSiteFields& fields);
std::string CheckSiteHost(const NewSiteFields& fields);  // the host and the port
std::string CheckSiteFolder(const NewSiteFields& fields);
std::string CheckDefaultPages(const NewSiteFields& fields);

// The finish page's summary, CR LF between the lines.
std::string BuildWizardSummary(const NewSiteFields& fields);

// Writes the new site file hosts_folder + "/" + name + ".ini" after checking every step again, that
// no site the server loads already answers the host on the port (the host as the server reads it
// back and matches it: ASCII case and a trailing dot ignored; the port by number), and that no site file of that name exists in any letter case. Keys in
// order: VirtualHost host, doc_root, default_pages, port, run_level; then CGI app (empty: there is no
// program to name yet) and FastCGI IP, Port. No use_ssl, so the site is plain HTTP.
//
// The value is the box to show on success; a refusal's box text is the failed Status's what().
platform::StatusOr<std::string> CreateSiteFile(const std::string& hosts_folder, const NewSiteFields& fields);

}  // namespace kovra::manager
