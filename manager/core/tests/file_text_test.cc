#include "manager/core/file_text.h"

#include <gtest/gtest.h>

namespace kovra::manager {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

TEST(FileTextTest, ReadsUtf8AsItIsAndAnythingElseAsGbk) {
  const DecodeCase cases[] = {
      {"ascii", "webmaster@localhost", "webmaster@localhost"},
      {"empty", "", ""},
      {"utf8 chinese", "管理员@例子.测试", "管理员@例子.测试"},
      {"gbk chinese", "\xB9\xDC\xC0\xED\xD4\xB1@host", "管理员@host"},
      {"gbk that is also a utf8 lead", "\xD6\xD0\xCE\xC4", "中文"},
      // Not UTF-8 as a whole, so the UTF-8 part is read as GBK too: one decoding per value.
      {"mixed", "\xE4\xB8\xAD\xD6\xD0", "涓\xEF\xBF\xBD中"},
      {"neither", "a\xFF" "b\xD6 c", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD c"},
      {"gbk lead cut off at the end", "x\xD6", "x\xEF\xBF\xBD"},
      {"overlong utf8 is no utf8", "\xC0\xAF", "蜡"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextFromFileBytes(c.bytes), c.text);
    EXPECT_EQ(IsUtf8(c.text), true);
  }
}

TEST(FileTextTest, WritesUntouchedValuesBackByteForByte) {
  const std::string gbk = "\xB9\xDC\xC0\xED\xD4\xB1";
  EXPECT_EQ(BytesToWrite("管理员", gbk), gbk);
  EXPECT_EQ(BytesToWrite("管理员2", gbk), "管理员2");
  EXPECT_EQ(BytesToWrite("", gbk), "");
  EXPECT_EQ(BytesToWrite("a", "a"), "a");
  // A value that held undecodable bytes keeps them as long as its shown text is left alone.
  EXPECT_EQ(BytesToWrite("a\xEF\xBF\xBD", "a\xFF"), "a\xFF");
}

}  // namespace
}  // namespace kovra::manager
