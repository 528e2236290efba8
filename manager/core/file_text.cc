#include "manager/core/file_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 character at text[i], or 0 when none starts there.
size_t Utf8CharLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if (!platform::IsUtf8Continuation(text[i + k])) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return length;
}

// Without a GBK converter: the ASCII bytes as they are, every other byte as U+FFFD.
std::string Replaced(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      text += c;
    } else {
      text += kReplacementCharacter;
    }
  }
  return text;
}

// A glibc conversion between two code pages, opened per call: iconv_t keeps state and must not be
// shared between threads.
class Converter {
 public:
  Converter(const char* to, const char* from) : descriptor_(iconv_open(to, from)) {}
  ~Converter() {
    if (opened()) iconv_close(descriptor_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool opened() const { return descriptor_ != kNone; }

  // Converts bytes, handing each piece of output to take(piece). Where no character of the source
  // code page begins (or one is cut off at the end), skip(rest) gives how many bytes to pass over
  // (at least one) and the conversion goes on after them.
  template <typename Take, typename Skip>
  void Convert(std::string_view bytes, Take take, Skip skip) {
    char output[1024];
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
      char* out = output;
      size_t out_left = sizeof output;
      const size_t result = iconv(descriptor_, &in, &in_left, &out, &out_left);
      const int error = errno;
      take(std::string_view(output, static_cast<size_t>(out - output)));
      if (result != static_cast<size_t>(-1) || error == E2BIG) continue;
      const size_t skipped = std::clamp<size_t>(skip(std::string_view(in, in_left)), 1, in_left);
      in += skipped;
      in_left -= skipped;
      iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  iconv_t descriptor_;
};

}  // namespace

bool IsUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = Utf8CharLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string TextFromFileBytes(std::string_view bytes) {
  if (IsUtf8(bytes)) return std::string(bytes);
  Converter from_gbk("UTF-8", "GBK");
  if (!from_gbk.opened()) return Replaced(bytes);
  // A byte where no GBK character begins (or a lead byte cut off at the end) becomes U+FFFD.
  std::string text;
  from_gbk.Convert(
      bytes, [&text](std::string_view piece) { text += piece; },
      [&text](std::string_view) {
        text += kReplacementCharacter;
        return size_t{1};
      });
  return text;
}

std::string BytesToWrite(std::string_view shown, std::string_view original) {
  return std::string(shown == TextFromFileBytes(original) ? original : shown);
}

size_t GbkLength(std::string_view text) {
  Converter to_gbk("GBK", "UTF-8");
  // GBK never takes more bytes than UTF-8 for a character it has, so without a converter the UTF-8
  // length is a safe upper bound.
  if (!to_gbk.opened()) return text.size();
  size_t length = 0;
  to_gbk.Convert(
      text, [&length](std::string_view piece) { length += piece.size(); },
      [&length](std::string_view rest) {
        // One "?" in place of the character (or the byte that is none), and on after it.
        ++length;
        size_t skipped = 1;
        while (skipped < rest.size() && platform::IsUtf8Continuation(rest[skipped])) ++skipped;
        return skipped;
      });
  return length;
}

}  // namespace kovra::manager
