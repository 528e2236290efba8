#include "server/worker/handler_mappings.h"

#include "platform/text_rules.h"
#include "server/config/server_settings.h"
#include "server/http/static_file.h"
#include "server/log/error_log.h"

namespace kovra {

std::vector<HandlerMapping> g_handler_mappings;

namespace {

constexpr char kHandlerSection[] = "Handler";

}  // namespace

void LoadHandlerMappings() {
  const platform::IniFile file = SettingsFile();
  for (const std::string& extension : platform::SplitList(FindSetting(file, kHandlerSection, "reg_ext").value_or(""))) {
    std::string handler = extension.empty() ? "" : FindSetting(file, kHandlerSection, extension).value_or("");
    if (handler.empty()) {
      WriteErrorLog("[Worker] Error while loading handler: " + extension);
      continue;
    }
    g_handler_mappings.push_back(HandlerMapping{extension, std::move(handler), platform::AsciiLower(extension)});
  }
}

const HandlerMapping* FindHandlerMapping(std::string_view path) {
  if (g_handler_mappings.empty()) return nullptr;
  const std::string extension = platform::AsciiLower(ExtensionOfPath(path));
  for (const HandlerMapping& mapping : g_handler_mappings) {
    if (mapping.lower_extension == extension) return &mapping;
  }
  return nullptr;
}

}  // namespace kovra
