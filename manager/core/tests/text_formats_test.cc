/*
 * Checks three groups of text helpers. AtoiLike and Atoi64Like read a leading number as atoi does
 * but clamp on overflow. FormatByteSize and FormatShellByteSize render byte counts in two styles.
 * FormatUptime builds the running-time text, and NextUptimeText advances it by one second.
 */
#include <gtest/gtest.h>

#include <limits>

#include "manager/core/byte_size_text.h"
#include "manager/core/number_text.h"
#include "manager/core/uptime_text.h"

namespace kovra::manager {
namespace {

TEST(AtoiLike, ReadsTheLeadingNumber) {
  // Leading blanks and one sign are skipped, and reading stops at the first non-digit, so "- 5"
  // gives 0. A value beyond int32_t clamps to its maximum.
  const std::pair<const char*, int32_t> cases[] = {
      {"30000", 30000}, {"  \t42abc", 42}, {"-17", -17}, {"+8", 8}, {"abc", 0}, {"", 0},
      {"- 5", 0},       {"12 34", 12},     {"99999999999", std::numeric_limits<int32_t>::max()},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(AtoiLike(text), value) << text;
  // The "|" stops the read, and a value below the int64_t range clamps to its minimum.
  EXPECT_EQ(Atoi64Like("5000000000|x"), 5000000000LL);
  EXPECT_EQ(Atoi64Like("-99999999999999999999"), std::numeric_limits<int64_t>::min());
}

TEST(FormatByteSize, RoundsToTwoDecimalsInTheFittingUnit) {
  // Divides by 1024 while the value fits the next unit, up to GB, rounds to two decimals and drops
  // trailing zeros. For example, 123456 / 1024 = 120.5625 gives 120.56. 1048575 bytes is 1023.999
  // KB, which rounds to 1024KB instead of moving to MB, and 3 TiB stays 3072GB.
  const std::pair<double, const char*> cases[] = {
      {0, "0B"},           {1023, "1023B"},        {1024, "1KB"},       {1536, "1.5KB"},
      {123456, "120.56KB"}, {1048575, "1024KB"},   {1048576, "1MB"},    {5000000000.0, "4.66GB"},
      {1099511627776.0 * 3, "3072GB"},             {1034, "1.01KB"},    // 1.009765625 rounds up
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
}

TEST(FormatShellByteSize, KeepsThreeSignificantDigitsTruncated) {
  // Keeps three significant digits, truncated rather than rounded. 1340 / 1024 = 1.3086 gives
  // 1.30, 23506 / 1024 = 22.955 gives 22.9, and 1023 × 1024 bytes is 0.999 MB, shown as 0.99 MB.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},        {532, "532 bytes"},  {1340, "1.30 KB"}, {23506, "22.9 KB"},
      {2400016, "2.28 MB"}, {1023 * 1024, "0.99 MB"}, {2400000000ULL, "2.23 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatShellByteSize(bytes), text) << bytes;
}

TEST(Uptime, FormatsAndCountsOnFromTheStatusText) {
  // 90061 = 86400 + 3600 + 60 + 1, one each of day, hour, minute and second. Every field after the
  // day has two digits.
  EXPECT_EQ(FormatUptime(90061), "1天01时01分01秒");
  EXPECT_EQ(FormatUptime(59), "0天00时00分59秒");
  EXPECT_EQ(FormatUptime(12 * 86400 + 10 * 3600 + 5 * 60), "12天10时05分00秒");

  // A text that holds no uptime restarts at one second. Otherwise the parsed time gains a second,
  // carrying up to the day, as 0天23时59分59秒 becomes 1天00时00分00秒.
  const std::pair<const char*, const char*> ticks[] = {
      {"正在运行", "已运行: 0天00时00分01秒"},  // no start time found yet
      {"已运行: 0天23时59分59秒", "已运行: 1天00时00分00秒"},
      {"已运行: 12天10时05分09秒", "已运行: 12天10时05分10秒"},
      {"", "已运行: 0天00时00分01秒"},
  };
  for (const auto& [before, after] : ticks) EXPECT_EQ(NextUptimeText(before), after) << before;
}

}  // namespace
}  // namespace kovra::manager
