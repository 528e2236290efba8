#include "manager/core/gbk_length.h"

#include <iconv.h>

#include <cerrno>

#include "platform/text_rules.h"

namespace kovra::manager {
size_t GbkLength(std::string_view text) {
  iconv_t to_gbk = iconv_open("GBK", "UTF-8");
  // GBK never takes more bytes than UTF-8 for a character it has, so without a converter the UTF-8
  // length is a safe upper bound.
  if (to_gbk == reinterpret_cast<iconv_t>(-1)) return text.size();
  size_t length = 0;
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  while (in_left > 0) {
    char out[256];
    char* out_at = out;
    size_t out_left = sizeof out;
    const size_t converted = iconv(to_gbk, &in, &in_left, &out_at, &out_left);
    length += sizeof out - out_left;
    if (converted == static_cast<size_t>(-1) && errno != E2BIG) {
      // EILSEQ or EINVAL: one "?" in place of the character, and on after it.
      ++length;
      do {
        ++in;
        --in_left;
      } while (in_left > 0 && platform::IsUtf8Continuation(*in));
    }
  }
  iconv_close(to_gbk);
  return length;
}

}  // namespace kovra::manager
