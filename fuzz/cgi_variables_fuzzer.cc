// CGI variables from a variable set as the host hands it over: every entry is one "NAME=value" with no
// NUL, and whatever the set holds, the list is SERVER_NAME, HTTP_ entries (never HTTP_PROXY) and the
// 21 fixed entries.
#include <string>

#include "fuzz/fuzz_input.h"
#include "plugins/common/cgi_variables.h"

using namespace kovra::plugins;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RequestVariables variables{std::string(kovra::fuzz::AsText(data, size))};
  const CgiVariableList entries = BuildCgiVariables(variables);
  size_t named = 0;
  for (const std::string& entry : entries) {
    const size_t equals = entry.find('=');
    KOVRA_FUZZ_CHECK(equals != std::string::npos);
    KOVRA_FUZZ_CHECK(entry.find('\0') == std::string::npos);
    const std::string name = entry.substr(0, equals);
    KOVRA_FUZZ_CHECK(name != "HTTP_PROXY");
    if (name.rfind("HTTP_", 0) != 0) ++named;
  }
  KOVRA_FUZZ_CHECK(named == 22);
  KOVRA_FUZZ_CHECK(entries.front().rfind("SERVER_NAME=", 0) == 0);
  return 0;
}
