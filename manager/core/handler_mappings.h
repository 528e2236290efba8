// Section [Handler] of Config/Kovra.ini as the handler-mapping editor sees it: `reg_ext` lists the
// mapped extensions, and one key per extension names the plug-in that handles it. The server reads
// each key with the profile functions, so extensions that differ only in letter case share one key;
// the editor compares them the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace kovra::manager {

inline constexpr std::string_view kHandlerSection = "Handler";
inline constexpr std::string_view kHandlerListKey = "reg_ext";

struct HandlerMapping {
  std::string extension;
  std::string handler;
};

struct HandlerMappingList {
  bool listed_any = false;                   // false when `reg_ext` is empty or missing
  std::vector<HandlerMapping> mappings;      // `reg_ext` order
  std::vector<std::string> missing_handlers;  // pieces without a value, in order
};

HandlerMappingList ReadHandlerMappings(const std::string& config_path);

enum class HandlerMappingRefusal {
  kNone,
  kNoHandler,           // no plug-in chosen
  kEmptyExtension,
  kUnwritableExtension,  // ",", "=", a line break, a leading ";" or "[", or the name `reg_ext`
  kUnwritableHandler,    // a line break
  kDuplicate,           // new mode: already mapped, in any letter case
};

// The editor's checks, in its order; `mapped` is the list as last loaded.
HandlerMappingRefusal CheckHandlerMapping(std::string_view extension, std::string_view handler, bool edit_mode,
                                          const std::vector<HandlerMapping>& mapped);

// New mode appends the extension to `reg_ext` (unless it already stands there in any letter case,
// which happens when its key was missing) and then writes the key; edit mode writes the key only.
// Failed when a write failed; keys written before it stay written.
platform::Status SaveHandlerMapping(const std::string& config_path, std::string_view extension, std::string_view handler,
                                    bool edit_mode);

enum class HandlerDeleteResult { kDeleted, kListEmpty, kWriteFailed };

// Removes every piece of `reg_ext` equal to the extension in any letter case (they all read the one
// key that goes), writes the rest back (possibly empty) and deletes the key.
HandlerDeleteResult DeleteHandlerMapping(const std::string& config_path, std::string_view extension);

}  // namespace kovra::manager
