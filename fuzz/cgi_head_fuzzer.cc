// A CGI program's response head: any output is framed once, with CR LF lines only.
#include <string>

#include "fuzz/fuzz_input.h"
#include "plugins/cgi/cgi_response.h"

using namespace kovra::plugins::cgi;

namespace {

// True for a line feed at the start or not after CR; "a\r\nb\nc" is true because of its second LF.
bool HasBareLineFeed(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  return false;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // Adding 32 lowers only A to Z, so the header-name searches below match in any case.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output = kovra::fuzz::AsText(data, size);
  const auto end = FindHeadEnd(output);
  if (end) {
    KOVRA_FUZZ_CHECK(end->head_size <= end->body_start && end->body_start <= output.size());
  }
  // When no head end is found, the whole output is planned as the head.
  const std::string_view head = end ? output.substr(0, end->head_size) : output;
  // All four request kinds (HEAD or not, HTTP/1.0 or not) must give a correctly framed head.
  for (bool head_request : {false, true}) {
    for (bool http10 : {false, true}) {
      const ResponsePlan plan = PlanResponse(head, {head_request, http10});
      if (!plan.valid) continue;
      KOVRA_FUZZ_CHECK(!HasBareLineFeed(plan.head));
      KOVRA_FUZZ_CHECK(plan.head.find("\r\n\r\n") == std::string::npos);
      // The leading CR LF lets a header on the first line match the same CR LF anchored search as
      // later ones.
      const std::string lower = "\r\n" + Lower(plan.head);
      const bool has_length = lower.find("\r\ncontent-length:") != std::string::npos;
      const bool has_chunked = lower.find("\r\ntransfer-encoding:") != std::string::npos;
      KOVRA_FUZZ_CHECK(!(has_length && has_chunked));
    }
  }
  return 0;
}
