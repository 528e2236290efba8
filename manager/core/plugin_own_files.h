// The plug-ins' own files that the settings page opens in an editor, made when missing with a
// commented sample of the keys their plug-in reads.
//
// The program runs as root: it creates or hands on a file only inside a Plugins folder that no other
// account may write, and never through a link.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace kovra::manager {

struct PluginOwnFile {
  std::string_view name;    // inside the installation's Plugins folder
  std::string_view sample;  // what a new file holds: comments only, so it changes nothing
};

extern const PluginOwnFile kIsapiOwnFile;      // ISAPI.ini of the ISAPI host
extern const PluginOwnFile kFpmOwnFile;        // Kovra_FPM.ini of the FastCGI process pool
extern const PluginOwnFile kRewriteOwnFile;    // Kovra_Rewrite.xml of the URL rewriter

// Makes sure plugins_folder/file.name is a regular file that may be edited: an existing one is left
// as it is; a missing one is created (mode 0644) with file.sample. Refused, with the reason in the
// operator's words as the failure's text, when plugins_folder is a link, is not the program
// account's own or may be written by other accounts, or when the file is anything but a regular
// file (a link included). *created tells whether the file was made now.
platform::Status PreparePluginOwnFile(const std::string& plugins_folder, const PluginOwnFile& file, bool* created);

}  // namespace kovra::manager
