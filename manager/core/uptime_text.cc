/*
 * Turns a count of seconds into the status bar's day, hour, minute and second text, and reads such
 * a text back, so the bar can advance by one second on each tick. NextUptimeText parses the
 * current text with ParseUptimeSeconds, adds one, caps the result at the int32 maximum, and
 * formats it again with FormatUptime behind kUptimePrefix. Parsing finds each part by its marker:
 * the hours follow kDay, the minutes follow kHour and the seconds follow kMinute.
 */
#include "manager/core/uptime_text.h"

#include <cstdio>
#include <limits>

#include "manager/core/number_text.h"

namespace kovra::manager {
namespace {

constexpr std::string_view kDay = "天";
constexpr std::string_view kHour = "时";
constexpr std::string_view kMinute = "分";

// The two characters (digits, so two bytes) after marker, read like atoi; 0 when marker is absent.
int64_t TwoDigitsAfter(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return 0;
  // substr stops at the end of the text, so a marker at the very end yields an empty or
  // one-character piece.
  return AtoiLike(text.substr(at + marker.size(), 2));
}

}  // namespace

std::string FormatUptime(int32_t seconds) {
  const int32_t days = seconds / 86400;
  // Worked example for 90061: days 1, hours 25-24=1, minutes 1501-60-1440=1, rest
  // 90061-60-3600-86400=1.
  const int32_t hours = seconds / 3600 - days * 24;
  const int32_t minutes = seconds / 60 - hours * 60 - days * 1440;
  const int32_t rest = seconds - minutes * 60 - hours * 3600 - days * 86400;
  char text[96];
  std::snprintf(text, sizeof text, "%d天%02d时%02d分%02d秒", days, hours, minutes, rest);
  return text;
}

int64_t ParseUptimeSeconds(std::string_view status_text) {
  int64_t days = 0;
  const size_t day_at = status_text.find(kDay);
  // The days are read only when the text starts with the prefix; otherwise days stay 0, while the
  // other parts can still be read.
  if (day_at != std::string_view::npos && status_text.substr(0, kUptimePrefix.size()) == kUptimePrefix &&
      day_at >= kUptimePrefix.size()) {
    days = AtoiLike(status_text.substr(kUptimePrefix.size(), day_at - kUptimePrefix.size()));
  }
  // The two digits after "天" are hours, after "时" minutes, and after "分" seconds.
  return days * 86400 + TwoDigitsAfter(status_text, kDay) * 3600 + TwoDigitsAfter(status_text, kHour) * 60 +
         TwoDigitsAfter(status_text, kMinute);
}

std::string NextUptimeText(std::string_view status_text) {
  int64_t seconds = ParseUptimeSeconds(status_text) + 1;
  // The count is kept in 32 bits; beyond 68 years it stays at the largest value.
  if (seconds > std::numeric_limits<int32_t>::max()) seconds = std::numeric_limits<int32_t>::max();
  return std::string(kUptimePrefix) + FormatUptime(static_cast<int32_t>(seconds));
}

}  // namespace kovra::manager
