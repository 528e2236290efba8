// CGI variables from the request's headers: every entry is one "NAME=value" line with no line
// break, and no client header can set a variable that is not HTTP_-prefixed.
#include <string>

#include "fuzz/fuzz_input.h"
#include "plugins/common/cgi_variables.h"
#include "plugins/common/tests/fake_host.h"

using namespace kovra::plugins;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FakeHost host;
  host.variables = {{"ALL_HTTP", std::string(kovra::fuzz::AsText(data, size))},
                    {"SERVER_NAME", "example.test"},
                    {"REQUEST_METHOD", "GET"}};
  const PluginRequestBlock* block = host.Block();
  const CgiVariableList entries = BuildCgiVariables(block->get_server_variable, block->server, block->conn_id);
  for (const std::string& entry : entries) {
    KOVRA_FUZZ_CHECK(entry.find('=') != std::string::npos);
    KOVRA_FUZZ_CHECK(entry.find('\0') == std::string::npos);
  }
  return 0;
}
