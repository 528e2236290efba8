// Access-log text and the listing's texts: no request can put a line break into a log line.
#include <string>

#include "fuzz/fuzz_input.h"
#include "server/http/access_log_text.h"
#include "server/http/directory_listing.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pieces = fuzz::Pieces(data, size, 5);
  // The client's address comes from the socket, never from the request.
  const std::string line = AccessLogText("127.0.0.1", 8080, pieces[1], pieces[2], pieces[3], 200, pieces[4]);
  KOVRA_FUZZ_CHECK(line.find('\r') == std::string::npos);
  KOVRA_FUZZ_CHECK(line.find('\n') == std::string::npos);
  IconClassForExtension(pieces[0]);
  FormatByteSize(static_cast<int64_t>(size) * 1000003 - 5000);
  return 0;
}
