/*
 * Checks the raw bytes of a request head against framing rules before the lenient parser sees
 * them, and judges the Transfer-Encoding list of a parsed head. Scan is a byte-by-byte state
 * machine whose state lasts across calls, so a head split over many reads is checked as one
 * stream. A refusal or a complete head parks it in kDone until Reset. CheckTransferCoding works on
 * the parsed headers alone.
 */
#include "server/net/request_head_check.h"

#include <array>
#include <cstring>
#include <string_view>

#include "platform/text_rules.h"

namespace kovra::net {
namespace {

constexpr char kHostName[] = "host";
// sizeof counts the terminating NUL, so this is 4.
constexpr size_t kHostNameLength = sizeof kHostName - 1;

// tchar of RFC 9110, looked up per byte of every header name.
constexpr std::array<bool, 256> kTokenCharacters = [] {
  // Value-initialised, so every byte not listed below, including all bytes of 128 and up, is
  // false.
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

}  // namespace

bool IsTokenCharacter(unsigned char c) { return kTokenCharacters[c]; }

RequestHeadCheck::Verdict RequestHeadCheck::Scan(const char* data, size_t length, size_t& consumed) {
  // A refusal, or a call after kDone, reports no bytes as part of the head.
  consumed = 0;
  if (state_ == State::kDone) return verdict_;
  for (size_t i = 0; i < length; ++i) {
    // Runs of bytes that change nothing but a count are passed over at once: the rest of a header
    // value or of the request line up to its line feed, the target up to its end.
    if (state_ == State::kValue || state_ == State::kRestOfRequestLine) {
      const void* line_feed = std::memchr(data + i, '\n', length - i);
      // No line feed in this chunk: the loop ends and the whole chunk counts as consumed, with the
      // state unchanged for the next call.
      if (line_feed == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(line_feed) - data);
    } else if (state_ == State::kTarget) {
      size_t end = i;
      while (end < length && data[end] != ' ' && data[end] != '\r' && data[end] != '\n') ++end;
      // Counts add up across calls: 8000 target bytes in one read and 300 in the next give 8300,
      // which is refused.
      target_length_ += end - i;
      if (target_length_ > kMaxRequestTargetLength) return Refuse(Verdict::kTargetTooLong);
      // The target runs on past this chunk; its delimiter comes in a later call.
      if (end == length) break;
      i = end;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    switch (state_) {
      case State::kBeforeRequest:
        if (c != '\r' && c != '\n') state_ = State::kMethod;
        break;
      case State::kMethod:
        if (c == ' ') state_ = State::kTarget;
        if (c == '\r' || c == '\n') state_ = State::kRestOfRequestLine;  // the parser refuses it
        break;
      case State::kTarget:
        if (c == ' ' || c == '\r' || c == '\n') {
          // A line feed straight after the target has no version, so the next byte already starts
          // a header line.
          state_ = c == '\n' ? State::kLineStart : State::kRestOfRequestLine;
        } else if (++target_length_ > kMaxRequestTargetLength) {
          return Refuse(Verdict::kTargetTooLong);
        }
        break;
      case State::kRestOfRequestLine:
        if (c == '\n') state_ = State::kLineStart;
        break;
      case State::kLineStart:
        if (c == '\r') {
          state_ = State::kFinalLineFeed;
        } else if (c == '\n') {
          // A bare line feed also ends the head; consumed counts only bytes of this call, up to
          // and including it.
          consumed = i + 1;
          state_ = State::kDone;
          return verdict_;
        } else if (IsTokenCharacter(c)) {
          state_ = State::kName;
          name_length_ = 1;
          // Setting bit 0x20 turns 'H' into 'h', so the name matches in any letter case.
          name_may_be_host_ = (c | 0x20) == kHostName[0];
        } else {
          // A blank here folds the line into the one before (or, first, into the request line).
          return Refuse(Verdict::kMalformed);
        }
        break;
      case State::kName:
        if (c == ':') {
          // Only a name of exactly four matching bytes counts: "HOST" does, while "Hosts" cleared
          // the flag at its fifth byte.
          if (name_may_be_host_ && name_length_ == kHostNameLength) {
            if (host_seen_) return Refuse(Verdict::kMalformed);
            host_seen_ = true;
          }
          state_ = State::kValue;
        } else if (IsTokenCharacter(c)) {
          // The length test comes first so kHostName is never indexed past 'h', 'o', 's', 't'.
          name_may_be_host_ = name_may_be_host_ && name_length_ < kHostNameLength &&
                              (c | 0x20) == kHostName[name_length_];
          ++name_length_;
        } else {
          return Refuse(Verdict::kMalformed);
        }
        break;
      case State::kValue:
        if (c == '\n') state_ = State::kLineStart;
        break;
      case State::kFinalLineFeed:
        if (c != '\n') return Refuse(Verdict::kMalformed);
        consumed = i + 1;
        state_ = State::kDone;
        return verdict_;
      case State::kDone:
        return verdict_;
    }
  }
  consumed = length;
  return Verdict::kNeedMore;
}

TransferCodingVerdict CheckTransferCoding(uint16_t version,
                                          const std::vector<std::pair<std::string, std::string>>& headers) {
  // A 1.0 client cannot send chunks, so whatever framing it meant is unknown.
  const int major = version & 0xFF;
  // The low byte is the major version: kHttp11 (0x0101) reads as 1.1, kHttp10 (0x0001) as 1.0.
  const int minor = version >> 8;
  if (major < 1 || (major == 1 && minor == 0)) return TransferCodingVerdict::kMalformed;
  int chunked_count = 0;
  for (const auto& [name, value] : headers) {
    if (!platform::EqualsIgnoreAsciiCase(name, "transfer-encoding")) continue;
    // Codings from every Transfer-Encoding header are counted together: two headers each saying
    // "chunked" give a count of 2 and are refused.
    for (const std::string& coding : platform::SplitList(value)) {
      const std::string_view trimmed = platform::TrimBlanksAndTabs(coding);
      if (trimmed.empty()) continue;  // an empty list element counts for nothing
      if (!platform::EqualsIgnoreAsciiCase(trimmed, "chunked")) return TransferCodingVerdict::kUnknownCoding;
      ++chunked_count;
    }
  }
  // A value holding only empty elements, such as ", ", leaves the count at 0 and is malformed.
  return chunked_count == 1 ? TransferCodingVerdict::kChunked : TransferCodingVerdict::kMalformed;
}

}  // namespace kovra::net
