#include "server/net/request_head_check.h"

namespace kovra::net {
namespace {

constexpr char kHostName[] = "host";
constexpr size_t kHostNameLength = sizeof kHostName - 1;

}  // namespace

bool IsTokenCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

RequestHeadCheck::Verdict RequestHeadCheck::Scan(const char* data, size_t length, size_t& consumed) {
  consumed = 0;
  if (state_ == State::kDone) return verdict_;
  for (size_t i = 0; i < length; ++i) {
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
          consumed = i + 1;
          state_ = State::kDone;
          return verdict_;
        } else if (IsTokenCharacter(c)) {
          state_ = State::kName;
          name_length_ = 1;
          name_may_be_host_ = (c | 0x20) == kHostName[0];
        } else {
          // A blank here folds the line into the one before (or, first, into the request line).
          return Refuse(Verdict::kMalformed);
        }
        break;
      case State::kName:
        if (c == ':') {
          if (name_may_be_host_ && name_length_ == kHostNameLength) {
            if (host_seen_) return Refuse(Verdict::kMalformed);
            host_seen_ = true;
          }
          state_ = State::kValue;
        } else if (IsTokenCharacter(c)) {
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

}  // namespace kovra::net
