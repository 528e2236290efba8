// The new-site wizard's rules: the check of each input step, the summary and the site file it writes.
#pragma once

#include <string>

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

// The refusal of input step 1 (name) to 4 (default pages) for fields, or "" when the step may be left
// forward. Steps without an input (0, 5, 6) never refuse. Emptiness is tested on the texts as
// typed; nothing is trimmed.
std::string CheckWizardStep(int step, const NewSiteFields& fields);

// The finish page's summary, CR LF between the lines.
std::string BuildWizardSummary(const NewSiteFields& fields);

struct NewSiteResult {
  bool created = false;
  std::string text;  // the box to show, success or refusal
};

// Writes the new site file hosts_folder + "/" + name + ".ini" after checking every step again, that
// no site the server loads already answers the host on the port (the host as the server reads it
// back and matches it: ASCII case and a trailing dot ignored; the port by number), and that no site file of that name exists in any letter case. Keys in
// order: VirtualHost host, doc_root, default_pages, port, run_level; then CGI app (empty: there is no
// program to name yet) and FastCGI IP, Port. No use_ssl, so the site is plain HTTP.
NewSiteResult CreateSiteFile(const std::string& hosts_folder, const NewSiteFields& fields);

}  // namespace kovra::manager
