/*
 * Reads the [Handler] section into extension-to-handler mappings and matches request paths against
 * them. Each reg_ext item needs a non-empty key of its own, and a lower-cased copy lets
 * FindHandlerMapping compare without regard to letter case, the first match in list order winning.
 */
#include "server/worker/handler_mappings.h"

#include "platform/text_rules.h"
#include "server/config/server_settings.h"
#include "server/http/static_file.h"
#include "server/log/error_log.h"

namespace kovra {

namespace {

constexpr char kHandlerSection[] = "Handler";

}  // namespace

std::vector<HandlerMapping> LoadHandlerMappings(const platform::IniFile& file) {
  std::vector<HandlerMapping> mappings;
  for (const std::string& extension : platform::SplitList(FindSetting(file, kHandlerSection, "reg_ext").value_or(""))) {
    // An empty item is never looked up as a key; it is logged and skipped like an extension
    // without a handler.
    std::string handler = extension.empty() ? "" : FindSetting(file, kHandlerSection, extension).value_or("");
    if (handler.empty()) {
      WriteErrorLog("[Worker] Error while loading handler: " + extension);
      continue;
    }
    mappings.push_back(HandlerMapping{extension, std::move(handler), platform::AsciiLower(extension)});
  }
  return mappings;
}

const HandlerMapping* FindHandlerMapping(const std::vector<HandlerMapping>& mappings, std::string_view path) {
  if (mappings.empty()) return nullptr;
  const std::string extension = platform::AsciiLower(ExtensionOfPath(path));
  for (const HandlerMapping& mapping : mappings) {
    if (mapping.lower_extension == extension) return &mapping;
  }
  return nullptr;
}

}  // namespace kovra
