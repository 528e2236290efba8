// Saving a site from the site editor and deleting a site file.
#pragma once

#include <string>

namespace kovra::manager {

// The editor's boxes as typed.
struct SiteEditFields {
  std::string name;
  std::string host;
  std::string port;
  std::string doc_root;
  std::string default_pages;
  bool allow_plugins = false;
  bool use_ssl = false;
  std::string certificate;  // the chosen certificate's name; "" when none is chosen
};

// The outcome of a save or delete and the box that tells the operator of it.
struct SiteFileResult {
  bool done = false;
  bool wrote_something = false;  // keys were written before a failure
  std::string text;
  std::string title;
};

// Saves the editor's fields into the site file. original_file_name is the file the edited row came
// from: while the name box still holds its name, that file is written (whatever the letter case of its
// ".ini"); a changed name writes name + ".ini", refused when another site file already has that
// name. Every field is checked before the first key is written; the VirtualHost keys are written in
// the order host, doc_root, default_pages, run_level, port, then ssl_section and use_ssl = "1", or
// use_ssl = "0" alone. Other keys and sections of the file stay as they are.
SiteFileResult SaveSiteFile(const std::string& hosts_folder, const std::string& original_file_name,
                            const SiteEditFields& fields);

// Deletes hosts_folder + "/" + file_name. A failure is reported with the system's reason.
SiteFileResult DeleteSiteFile(const std::string& hosts_folder, const std::string& file_name);

}  // namespace kovra::manager
