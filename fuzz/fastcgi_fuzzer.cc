// FastCGI: the back end's record stream read in any cut, the response made from it, and the
// name-value pairs we send decoded back to what we gave.
#include <string>

#include "fuzz/fuzz_input.h"
#include "plugins/fastcgi/fastcgi_answer.h"
#include "plugins/fastcgi/fastcgi_records.h"

using namespace kovra::plugins::fastcgi;

namespace {

// Reads one length of the pairs encoding; false when the bytes end early.
bool ReadLength(std::string_view& bytes, uint32_t& length) {
  if (bytes.empty()) return false;
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (!(first & 0x80)) {
    length = first;
    bytes.remove_prefix(1);
    return true;
  }
  if (bytes.size() < 4) return false;
  length = (uint32_t{first} & 0x7F) << 24 | uint32_t{static_cast<unsigned char>(bytes[1])} << 16 |
           uint32_t{static_cast<unsigned char>(bytes[2])} << 8 | static_cast<unsigned char>(bytes[3]);
  bytes.remove_prefix(4);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kovra::fuzz::AsText(data, size);
  // The answer stream, fed in pieces whose sizes come from the first byte.
  const size_t step = size ? (static_cast<unsigned char>(input[0]) % 13) + 1 : 1;
  AnswerReader reader;
  size_t offset = 0;
  const auto over = [&reader] { return reader.ended() || reader.fault() != AnswerFault::kNone; };
  while (offset < input.size() && !over()) {
    const std::string_view piece = input.substr(offset, step);
    const size_t used = reader.Feed(piece);
    KOVRA_FUZZ_CHECK(used <= piece.size());
    offset += used;
    if (used < piece.size()) KOVRA_FUZZ_CHECK(over());
  }
  // The reader's own look for the head's end agrees with FindHeadEnd, whatever the cut.
  if (reader.fault() == AnswerFault::kNone) KOVRA_FUZZ_CHECK(reader.head_ended() == FindHeadEnd(reader.output()).found);
  reader.EndOfStream();
  KOVRA_FUZZ_CHECK((reader.fault() == AnswerFault::kNone) == reader.FaultReason().empty());
  if (over()) KOVRA_FUZZ_CHECK(reader.Feed("\1\6\0\1\0\1\0\0x") == 0);
  for (bool head_request : {false, true}) {
    const ResponseParts parts = MakeResponse(reader.output(), head_request);
    KOVRA_FUZZ_CHECK(parts.body.data() >= reader.output().data() || parts.body.empty());
    KOVRA_FUZZ_CHECK(parts.head.find("\r\n\r\n") == std::string::npos);
  }
  // Our own encoding of the input's lines as variables decodes back to them.
  kovra::plugins::CgiVariableList entries;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    entries.push_back(std::string(input.substr(start, end - start)));
    start = end + 1;
  }
  std::string_view encoded;
  const std::string pairs = EncodeNameValuePairs(entries);
  encoded = pairs;
  for (const std::string& entry : entries) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    uint32_t name_length = 0, value_length = 0;
    KOVRA_FUZZ_CHECK(ReadLength(encoded, name_length) && ReadLength(encoded, value_length));
    KOVRA_FUZZ_CHECK(encoded.size() >= size_t{name_length} + value_length);
    KOVRA_FUZZ_CHECK(encoded.substr(0, name_length) == std::string_view(entry).substr(0, equals));
    KOVRA_FUZZ_CHECK(encoded.substr(name_length, value_length) == std::string_view(entry).substr(equals + 1));
    encoded.remove_prefix(size_t{name_length} + value_length);
  }
  KOVRA_FUZZ_CHECK(encoded.empty());
  const std::string records = MakeParamsRecords(1, entries);
  KOVRA_FUZZ_CHECK(records.size() % 8 == 0);
  return 0;
}
