#include "server/http/http_date.h"

#include <cstdio>

namespace kovra {

namespace {

constexpr const char* kWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHttpDate() { return FormatHttpDate(std::time(nullptr)); }

std::string FormatHttpDate(std::time_t time) {
  std::tm parts{};
  if (gmtime_r(&time, &parts) == nullptr) {  // a year that does not fit: say the epoch, not garbage
    const std::time_t epoch = 0;
    gmtime_r(&epoch, &parts);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdayNames[parts.tm_wday],
                parts.tm_mday, kMonthNames[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                parts.tm_sec);
  return text;
}

std::string FormatLastModified(const SystemTime& time) {
  std::tm parts{};
  parts.tm_year = time.year - 1900;
  parts.tm_mon = time.month - 1;
  parts.tm_mday = time.day;
  parts.tm_hour = time.hour;
  parts.tm_min = time.minute;
  parts.tm_sec = time.second;
  return FormatHttpDate(timegm(&parts));
}

}  // namespace kovra
