#include "server/worker/handler_mappings.h"

#include "platform/text_rules.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"

namespace kovra {

std::vector<HandlerMapping> g_handler_mappings;

void LoadHandlerMappings() {
  const std::string& path = g_server_settings.settings_path;
  for (const std::string& extension : platform::SplitList(ReadIniText(path, "Handler", "reg_ext", ""))) {
    std::string handler = extension.empty() ? "" : ReadIniText(path, "Handler", extension, "");
    if (handler.empty()) {
      WriteErrorLog("[Worker] Error while loading handler: " + extension);
      continue;
    }
    g_handler_mappings.push_back(HandlerMapping{extension, std::move(handler)});
  }
}

}  // namespace kovra
