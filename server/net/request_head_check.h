// Framing rules for a request head that the parser (built lenient) does not enforce, checked on the
// raw bytes before the parser sees them.
//
// Refused: a request target longer than kMaxRequestTargetLength (the parser's URL fields are 16-bit,
// so a longer target would be read as another one); a line starting with a blank inside the head
// (a folded header line, or blanks before the first header line); a header name that is empty or
// holds anything but token characters (so "Name : value" is refused, not read as "Name"); a second
// Host header.
//
// Use: Scan the bytes of the connection in arrival order from the first byte of a request on; once it
// answers kHeadComplete the rest belongs to the body and the following requests, and Reset starts the
// check of the next request. Not thread-safe; one per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kovra::net {

inline constexpr size_t kMaxRequestTargetLength = 8192;

// tchar of RFC 9110: the bytes a header name may hold.
bool IsTokenCharacter(unsigned char c);

class RequestHeadCheck {
 public:
  enum class Verdict : uint8_t {
    kNeedMore,       // the head goes on past the bytes given
    kHeadComplete,   // the empty line that ends the head was seen
    kTargetTooLong,  // answer 414
    kMalformed,      // answer 400
  };

  // Checks the next bytes of the stream. After kHeadComplete, consumed tells how many of these bytes
  // belong to the head; further calls answer kHeadComplete until Reset. A refusal is final too.
  Verdict Scan(const char* data, size_t length, size_t& consumed);
  Verdict Scan(const char* data, size_t length) {
    size_t consumed = 0;
    return Scan(data, length, consumed);
  }
  void Reset() { *this = RequestHeadCheck(); }

 private:
  enum class State : uint8_t {
    kBeforeRequest,  // empty lines before a request line are skipped, as the parser does
    kMethod,
    kTarget,
    kRestOfRequestLine,
    kLineStart,  // first byte of a header line, or of the empty line
    kName,
    kValue,
    kFinalLineFeed,
    kDone,
  };

  Verdict Refuse(Verdict verdict) {
    state_ = State::kDone;
    verdict_ = verdict;
    return verdict;
  }

  // Every connection holds one: the counters first, then the one-byte fields, with no padding. The
  // target is refused at a few KiB, and a name's length only matters up to that of "host".
  uint32_t target_length_ = 0;
  uint32_t name_length_ = 0;
  State state_ = State::kBeforeRequest;
  Verdict verdict_ = Verdict::kHeadComplete;
  bool name_may_be_host_ = false;  // the name so far is a prefix of "host", without regard to case
  bool host_seen_ = false;
};

// The transfer coding of a request whose head names Transfer-Encoding, which the parser takes as
// chunked whenever its last coding is: the layer reads only "chunked" alone (in any letter case),
// given once in all Transfer-Encoding headers together, from an HTTP/1.1 client.
enum class TransferCodingVerdict : uint8_t {
  kChunked,        // the body is chunked
  kMalformed,      // answer 400: an HTTP/1.0 (or older) request, "chunked" twice, or no coding at all
  kUnknownCoding,  // answer 501: a coding other than chunked (gzip, identity, ...) anywhere in the list
};
// version: major | minor << 8; headers: the request's header lines in order.
TransferCodingVerdict CheckTransferCoding(uint16_t version,
                                          const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kovra::net
