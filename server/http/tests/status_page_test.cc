/*
 * Checks the status-page builders: the reason-phrase table and its "Unknown" fallback, the exact
 * 404 page, the single default item for codes without their own explanation, and pages built from
 * a plug-in's text, including its length bound, zero byte and placeholders.
 */
#include "server/http/status_page.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra {
namespace {

TEST(ReasonPhrase, TableAndUnknownCodes) {
  const struct {
    int status;
    std::string phrase;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {206, "Partial Content"},
      {226, "IM Used"},
      {304, "Not Modified"},
      {306, "Switch Proxy"},
      {404, "Not Found"},
      {414, "Request-URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {449, "Retry With"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      {600, "Unparseable Response Headers"},
      {0, "Unknown"},
      {-404, "Unknown"},
      {209, "Unknown"},
      {418, "Unknown"},
      {999, "Unknown"},
  };
  // Codes outside the table give "Unknown", whether they are unused (209, 418), zero, negative or
  // past 600.
  for (const auto& c : cases) EXPECT_EQ(ReasonPhrase(c.status), c.phrase) << c.status;
}

TEST(StatusPage, NotFoundPageByteForByte) {
  const std::string expected =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"/><title>404 - Not Found</title><style type=\"text/css\">"
      "BODY{font:8pt/12pt verdana}H1{font:13pt/15pt verdana}H2{font:8pt/12pt verdana}A:link{color:red}"
      "A:visited{color:maroon}</style></head><body><table width=\"500\"border=\"0\"cellspacing=\"10\"><tbody><tr>"
      "<td><h1>404 - Not Found</h1>抱歉，请求无法处理。<hr/><p>详细信息：</p><ul>"
      "<li>您所请求的资源在本服务器上无法找到。</li>\r\n"
      "<li>您所请求的资源可能已经被移除、更名或是暂时被禁用。</li>"
      "</ul><h2>HTTP错误 404 - Not Found<br/>Kovra Web Server</h2></td></tr></tbody></table></body></html>";
  // The page is UTF-8, and its two explanation items are joined by CR LF with nothing else between
  // them.
  EXPECT_EQ(BuildStatusPage(404), expected);
}

TEST(StatusPage, CodeWithoutExplanationGetsTheDefaultItemAlone) {
  const std::string page = BuildStatusPage(416);
  EXPECT_NE(page.find("<title>416 - Requested Range Not Satisfiable</title>"), std::string::npos);
  EXPECT_NE(page.find("<ul><li>您的请求当前无法被处理，请稍后再试。</li></ul>"), std::string::npos);
  EXPECT_NE(BuildStatusPage(999).find("<h1>999 - Unknown</h1>"), std::string::npos);
}

TEST(StatusPage, EveryOwnExplanationHasTwoItems) {
  for (const int status : {400, 403, 404, 405, 413, 414, 500, 501, 502, 503, 504, 505}) {
    const std::string explanation = StatusExplanation(status);
    // "</li>\r\n<li>" is 5 + 2 + 4 = 11 bytes. The search from joint + 11 therefore starts inside
    // the second item and finds another "<li>" only if a third item exists.
    const size_t joint = explanation.find("</li>\r\n<li>");
    EXPECT_TRUE(explanation.starts_with("<li>") && explanation.ends_with("</li>")) << status;
    ASSERT_NE(joint, std::string::npos) << status;
    EXPECT_EQ(explanation.find("<li>", joint + 11), std::string::npos) << status;
  }
}

TEST(PluginStatusPage, TextFillsTheListAndIsFilledItself) {
  const std::string item = "<li>backend down</li>";
  const std::string page = BuildPluginStatusPage(502, item.c_str(), static_cast<uint32_t>(item.size()));
  EXPECT_NE(page.find("<ul><li>backend down</li></ul>"), std::string::npos);
  EXPECT_NE(page.find("<h1>502 - Bad Gateway</h1>"), std::string::npos);

  // "%c" goes in first, so placeholders in the plug-in's text are replaced too.
  const std::string with_placeholders = "<li>%e by %s</li>%c";
  const std::string filled =
      BuildPluginStatusPage(999, with_placeholders.c_str(), static_cast<uint32_t>(with_placeholders.size()));
  // Placeholders are filled once: %e became "999 - Unknown" and %s the server name, but the "%c"
  // carried in by the text stays literal.
  EXPECT_NE(filled.find("<ul><li>999 - Unknown by Kovra Web Server</li>%c</ul>"), std::string::npos);
}

TEST(PluginStatusPage, LengthAndZeroByteBoundTheText) {
  const char text[] = "<li>a</li>\0<li>hidden</li>";
  // sizeof text counts both the embedded zero and the final one, yet the list stops at the first
  // zero byte. A length of 4 keeps only "<li>".
  EXPECT_NE(BuildPluginStatusPage(500, text, sizeof text).find("<ul><li>a</li></ul>"), std::string::npos);
  EXPECT_NE(BuildPluginStatusPage(500, text, 4).find("<ul><li></ul>"), std::string::npos);
}

TEST(PluginStatusPage, NoTextOrNoLengthGivesAnEmptyPage) {
  // A null text or a zero length yields an empty string rather than a page.
  EXPECT_EQ(BuildPluginStatusPage(500, nullptr, 10), "");
  EXPECT_EQ(BuildPluginStatusPage(500, "<li>x</li>", 0), "");
}

}  // namespace
}  // namespace kovra
