/*
 * Checks FormatHttpDate against fixed RFC 1123 strings, against the C library over a sweep of
 * times, and for its form under a foreign thread locale. It also checks that AccessLogText keeps
 * its pieces in order, adds the query only when it is present, and escapes control bytes.
 */
#include "server/http/http_date.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "server/http/access_log_text.h"

namespace kovra {
namespace {

TEST(HttpDate, FixedTimesInRfc1123Form) {
  const struct {
    std::time_t time;
    std::string text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHttpDate(c.time), c.text);
}

// The C library's conversion, formatted as the server formats it.
std::string LibraryDate(std::time_t time) {
  // English names are used here, so the reference never depends on the locale. gmtime_r counts
  // tm_wday from Sunday as 0, tm_mon from 0 and tm_year from 1900: time 0 gives wday 4 "Thu", mon
  // 0 "Jan" and year 70 + 1900 = 1970.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

TEST(HttpDate, AgreesWithTheCLibraryFrom1970ToYear9999) {
  // Leap days, century and 400-year rules, ends of months and the last second before year 10000.
  std::vector<std::time_t> times = {0, 68169599, 68169600, 951868799, 951868800, 4107542399, 4107542400,
                                    253402300799, 253402300800, 253402300800 + 86400 * 400};
  // Each step is 97 days plus 3671 seconds (1 h 1 min 11 s), so the samples drift through dates
  // and clock times instead of always landing on the same time of day.
  for (std::time_t time = 0; time < 253402300800; time += 86400 * 97 + 3671) times.push_back(time);
  for (std::time_t time : times) ASSERT_EQ(FormatHttpDate(time), LibraryDate(time)) << time;
}

TEST(HttpDate, CurrentTimeHasTheFormAndIgnoresTheLocale) {
  // A locale with other day and month names must not leak into the text.
  const locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  // If the German locale is not installed, newlocale returns 0 and the test runs in the current
  // locale. Otherwise uselocale returns the thread's previous locale, which is restored before the
  // German one is freed.
  const locale_t previous = german != static_cast<locale_t>(0) ? uselocale(german) : static_cast<locale_t>(0);
  const std::string now = FormatHttpDate();
  if (german != static_cast<locale_t>(0)) {
    uselocale(previous);
    freelocale(german);
  }
  EXPECT_TRUE(std::regex_match(now, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                               "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                               "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << now;
}

TEST(AccessLogText, PiecesInOrderWithQueryOnlyWhenPresent) {
  EXPECT_EQ(AccessLogText("127.0.0.1", 52311, "GET", "/a%20b/index.html", "x=1&y", 200, "OK"),
            "127.0.0.1:52311 GET /a%20b/index.html?x=1&y 200 OK");
  EXPECT_EQ(AccessLogText("10.1.2.3", 80, "HEAD", "/", "", 404, "Not Found"), "10.1.2.3:80 HEAD / 404 Not Found");
}

TEST(AccessLogText, ControlBytesCannotBreakTheLine) {
  // CR, LF and DEL become uppercase %XX in the path, query and reason alike.
  EXPECT_EQ(AccessLogText("127.0.0.1", 1, "GET", "/a\r\nb", "q\x7f", 200, "O\nK"),
            "127.0.0.1:1 GET /a%0D%0Ab?q%7F 200 O%0AK");
}

// Appended behind what the buffer holds; every byte escaped and the longest numbers still fit.
TEST(AccessLogText, AppendedBehindEarlierText) {
  std::string line = "earlier|";
  const std::string controls(5, '\x01');
  // -2147483647 - 1 is the smallest int, because the literal 2147483648 does not fit an int.
  // Together with port 65535 these are the longest numbers the line must hold.
  AppendAccessLogText(line, "::1", 65535, controls, controls, controls, -2147483647 - 1, controls);
  const std::string escaped = "%01%01%01%01%01";
  EXPECT_EQ(line, "earlier|::1:65535 " + escaped + " " + escaped + "?" + escaped + " -2147483648 " + escaped);
}

}  // namespace
}  // namespace kovra
