#include "manager/core/file_text.h"

#include <iconv.h>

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

// One conversion descriptor per call: iconv_t keeps state and must not be shared between threads.
class GbkDecoder {
 public:
  GbkDecoder() : descriptor_(iconv_open("UTF-8", "GBK")) {}
  ~GbkDecoder() {
    if (descriptor_ != kNone) iconv_close(descriptor_);
  }
  GbkDecoder(const GbkDecoder&) = delete;
  GbkDecoder& operator=(const GbkDecoder&) = delete;

  // Decodes bytes; a byte where no GBK character begins (or a lead byte cut off at the end) becomes
  // U+FFFD and decoding goes on after it.
  std::string Decode(std::string_view bytes) {
    if (descriptor_ == kNone) return Replaced(bytes);
    std::string text;
    char output[1024];
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
      char* out = output;
      size_t out_left = sizeof output;
      const size_t result = iconv(descriptor_, &in, &in_left, &out, &out_left);
      const int error = errno;
      text.append(output, static_cast<size_t>(out - output));
      if (result != static_cast<size_t>(-1) || error == E2BIG) continue;
      text += kReplacementCharacter;
      ++in;
      --in_left;
      iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    }
    return text;
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  // Without a GBK converter: the ASCII bytes as they are, every other byte as U+FFFD.
  static std::string Replaced(std::string_view bytes) {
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
  return GbkDecoder().Decode(bytes);
}

std::string BytesToWrite(std::string_view shown, std::string_view original) {
  return std::string(shown == TextFromFileBytes(original) ? original : shown);
}

}  // namespace kovra::manager
