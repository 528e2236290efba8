// A plug-in's response head as the host reads it: no header that could split the response.
#include <string>

#include "fuzz/fuzz_input.h"
#include "server/worker/plugin_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kovra::PluginResponseHead head;
  const std::string text(kovra::fuzz::AsText(data, size));
  if (!kovra::ParsePluginHead(text.data(), text.size(), head)) return 0;
  KOVRA_FUZZ_CHECK(head.reason.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  for (const auto& header : head.headers) {
    KOVRA_FUZZ_CHECK(header.name.find_first_of(std::string("\r\n\0: ", 5)) == std::string::npos);
    KOVRA_FUZZ_CHECK(header.value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  }
  return 0;
}
