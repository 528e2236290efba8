// The ISAPI host's request pieces: an extension driven by the input calls the control block's
// functions with any arguments and returns any status. The request must end exactly once with no
// fault, and a URL mapped to a path never leaves the document root.
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "plugins/common/tests/fake_host.h"
#include "plugins/isapi/isapi_plugin.h"

using namespace kovra::plugins;
using namespace kovra::plugins::isapi;

namespace {

constexpr char kRoot[] = "/srv/www";

std::string_view g_script;

// Reads the next text of the script (up to a NUL).
std::string NextText(std::string_view& script) {
  const size_t end = script.find('\0');
  std::string text(script.substr(0, end));
  script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
  return text;
}

uint32_t ScriptedExtension(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string_view script = g_script;
  uint32_t status = HSE_STATUS_SUCCESS;
  while (!script.empty()) {
    const auto op = static_cast<unsigned char>(script[0]);
    script.remove_prefix(1);
    switch (op % 8) {
      case 0: {  // a variable into a buffer of the size the script says
        std::string name = NextText(script);
        char buffer[64];
        uint32_t size = script.empty() ? 0 : static_cast<unsigned char>(script[0]) % sizeof buffer;
        ecb->GetServerVariable(ecb->ConnID, name.data(), buffer, &size);
        break;
      }
      case 1: {
        std::string text = NextText(script);
        uint32_t count = static_cast<uint32_t>(text.size());
        ecb->WriteClient(ecb->ConnID, text.data(), &count, 0);
        break;
      }
      case 2: {
        char buffer[32];
        uint32_t size = sizeof buffer;
        ecb->ReadClient(ecb->ConnID, buffer, &size);
        break;
      }
      case 3: {
        std::string status_text = NextText(script), headers = NextText(script);
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status_text.data(), nullptr,
                                   reinterpret_cast<uint32_t*>(headers.data()));
        break;
      }
      case 4: {
        std::string url = NextText(script);
        HSE_URL_MAPEX_INFO info;
        std::memset(&info, 0x5A, sizeof info);
        if (ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX, url.data(), nullptr,
                                       reinterpret_cast<uint32_t*>(&info))) {
          const std::string_view path(info.lpszPath, strnlen(info.lpszPath, sizeof info.lpszPath));
          KOVRA_FUZZ_CHECK(path.size() < sizeof info.lpszPath);
          if (!path.empty()) {
            KOVRA_FUZZ_CHECK(path.substr(0, sizeof kRoot - 1) == kRoot);
            KOVRA_FUZZ_CHECK(path.size() == sizeof kRoot - 1 || path[sizeof kRoot - 1] == '/');
            KOVRA_FUZZ_CHECK(path.find("/../") == std::string_view::npos);
          }
        }
        break;
      }
      case 5: {
        std::string url = NextText(script);
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url.data(), nullptr, nullptr);
        break;
      }
      case 6: {
        std::string status_text = NextText(script), headers = NextText(script);
        HSE_SEND_HEADER_EX_INFO info{status_text.c_str(), headers.c_str(), 0, 0, op & 0x10};
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
        break;
      }
      case 7:  // the status the extension returns
        if (!script.empty()) {
          status = static_cast<unsigned char>(script[0]);
          script.remove_prefix(1);
        }
        // A pending request ends when the extension says it is done.
        if (status == HSE_STATUS_PENDING) {
          ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
        }
        return status;
    }
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FakeHost host;
  host.variables = {{"PATH_TRANSLATED", "/srv/www/app/run.dll"}, {"DOCUMENT_ROOT", kRoot},
                    {"REQUEST_METHOD", "GET"},   {"QUERY_STRING", "a=1"},
                    {"CONTENT_LENGTH", "5"},     {"SERVER_NAME", "example.test"}};
  host.body = "hello";
  IsapiTables tables;
  tables.extensions.push_back({"app", "", "6.0", nullptr, nullptr, &ScriptedExtension});
  tables.mappings = {{"dll", "app"}};
  g_script = kovra::fuzz::AsText(data, size);
  RunIsapiRequest(host.Block(), tables);
  // Ended exactly once: by the end-request code or by a status page.
  const size_t ends = host.EventsOf(testing::HostEvent::kEndRequest).size() +
                      host.EventsOf(testing::HostEvent::kStatus).size();
  KOVRA_FUZZ_CHECK(ends == 1);
  return 0;
}
