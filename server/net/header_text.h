// Text that goes into a response head as it is.
#pragma once

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace kovra::net {

// False when text holds a CR or LF: a header line with one would break the head apart (response
// splitting), so it is left out. Eight bytes at a time: every response checks its header text.
bool IsSafeHeaderText(std::string_view text);

// Names that carry the body's length, in any letter case: a head that has one gets no second,
// conflicting Content-Length.
bool IsLengthHeader(std::string_view name);

// A response head written through a cursor into storage sized once (every answer builds one): the
// caller gives an upper bound of the head's length and room to keep for a body appended later,
// puts the pieces, and takes the text.
class HeadCursor {
 public:
  HeadCursor(size_t bound, size_t extra_capacity) {
    head_.reserve(bound + extra_capacity);
    head_.resize(bound);
    at_ = head_.data();
  }

  void Put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void Put(char c) { *at_++ = c; }
  // At most 24 characters.
  template <typename Integer>
  void PutNumber(Integer value) {
    at_ = std::to_chars(at_, at_ + 24, value).ptr;
  }
  // "name: value" and its line break.
  void PutLine(std::string_view name, std::string_view value) {
    Put(name);
    Put(": ");
    Put(value);
    Put("\r\n");
  }

  std::string Take() {
    head_.resize(static_cast<size_t>(at_ - head_.data()));
    return std::move(head_);
  }

 private:
  std::string head_;
  char* at_;
};

}  // namespace kovra::net
