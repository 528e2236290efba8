/*
 * Formats times as HTTP dates in the form "Sun, 06 Nov 1994 08:49:37 GMT". CurrentHttpDate formats
 * at most once per second on each thread. FormatHttpDate computes the calendar fields itself for
 * years before 10000 and leaves other times to gmtime_r.
 */
#include "server/http/http_date.h"

#include <cstdint>
#include <cstdio>

namespace kovra {

namespace {

constexpr const char* kWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Before year 10000 the fields are worked out here: the C library's conversion takes a process-wide
// lock, and every response formats at least one date.
constexpr std::time_t kFirstTimeOfYear10000 = 253402300800;

// Expects value in 0..99; the year is passed to it in two halves, so 1994 is written as "19" and
// then "94".
void AppendTwoDigits(std::string& text, int value) {
  text.push_back(static_cast<char>('0' + value / 10));
  text.push_back(static_cast<char>('0' + value % 10));
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  // Adding 719468 moves day 0 to a March-based era start, which puts any leap day last in its
  // year. Each era is 400 years, or 146097 days.
  const int64_t shifted = days + 719468;
  const int64_t era = shifted / 146097;
  const int64_t day_of_era = shifted - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // For the epoch day, day of era 135080 gives year of era 369 and day of year 306. The month
  // index is then 10, which makes the month 1, so a year is added to 369 + 1600.
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

std::string FormatHttpDate() { return CurrentHttpDate(); }

const std::string& CurrentHttpDate() {
  // The Date of every response: formatted once a second on each thread.
  thread_local std::time_t formatted_second = -1;
  // Thread-local storage avoids any lock. The reference returned stays valid, but its text changes
  // when a later call on the same thread sees a new second.
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    formatted = FormatHttpDate(now);
    formatted_second = now;
  }
  return formatted;
}

std::string FormatHttpDate(std::time_t time) {
  std::tm parts{};
  if (time >= 0 && time < kFirstTimeOfYear10000) {
    const int64_t days = time / 86400;
    const int64_t seconds = time % 86400;
    CivilFromDays(days, parts.tm_year, parts.tm_mon, parts.tm_mday);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_wday = static_cast<int>((days + 4) % 7);  // 1970-01-01 was a Thursday
    parts.tm_hour = static_cast<int>(seconds / 3600);
    parts.tm_min = static_cast<int>(seconds / 60 % 60);
    parts.tm_sec = static_cast<int>(seconds % 60);
  } else if (gmtime_r(&time, &parts) == nullptr) {  // a year that does not fit: say the epoch, not garbage
    const std::time_t epoch = 0;
    gmtime_r(&epoch, &parts);
  }
  // Years outside four digits go through snprintf so that widths beyond two digits per half print
  // whole.
  if (parts.tm_year + 1900 > 9999 || parts.tm_year + 1900 < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdayNames[parts.tm_wday],
                  parts.tm_mday, kMonthNames[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return text;
  }
  std::string text;
  // The fixed form is always 29 characters, so a single reservation holds the whole text.
  text.reserve(29);
  text.append(kWeekdayNames[parts.tm_wday]).append(", ");
  AppendTwoDigits(text, parts.tm_mday);
  text.push_back(' ');
  text.append(kMonthNames[parts.tm_mon]).push_back(' ');
  const int year = parts.tm_year + 1900;
  AppendTwoDigits(text, year / 100);
  AppendTwoDigits(text, year % 100);
  text.push_back(' ');
  AppendTwoDigits(text, parts.tm_hour);
  text.push_back(':');
  AppendTwoDigits(text, parts.tm_min);
  text.push_back(':');
  AppendTwoDigits(text, parts.tm_sec);
  text.append(" GMT");
  return text;
}

}  // namespace kovra
