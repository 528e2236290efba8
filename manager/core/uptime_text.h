// The worker's uptime as the status bar shows it: "已运行: " followed by FormatUptime's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::manager {

inline constexpr std::string_view kUptimePrefix = "已运行: ";

// days (no leading zeros) "天" hours "时" minutes "分" seconds "秒", the last three two digits wide:
// 90061 -> "1天01时01分01秒".
std::string FormatUptime(int32_t seconds);

// The seconds an uptime text stands for. The numbers are read like atoi: the days between the
// prefix and "天", then the two characters after each of "天", "时" and "分"; a missing part is 0, so
// any other text (for example "正在运行") reads as 0.
int64_t ParseUptimeSeconds(std::string_view status_text);

// The next tick's text: one second more than status_text stands for.
std::string NextUptimeText(std::string_view status_text);

}  // namespace kovra::manager
