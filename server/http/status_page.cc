/*
 * Builds the server's own HTML status pages from one template with three placeholders: "%e" takes
 * the heading of code and reason phrase, "%c" takes the explanation list found by status in a
 * fixed table, and "%s" takes the server's display name. The two builders differ only in where
 * "%c" comes from and in the order of replacement. Both convert the finished page with AnsiToUtf8.
 */
#include "server/http/status_page.h"

#include <cstring>
#include <string_view>

#include "platform/reason_phrase.h"
#include "platform/text_rules.h"
#include "server/config/process_globals.h"
#include "server/http/ansi_text.h"

namespace kovra {

namespace {

struct ExplanationEntry {
  int status;
  const char* explanation;
};

// Searched in order by StatusExplanation; a status missing here, such as 401, gets
// kDefaultExplanation instead.
constexpr ExplanationEntry kExplanations[] = {
    {400,
     "<li>您的客户端提交了一个错误的请求。</li>\r\n"
     "<li>可能该域名下的站点尚未进行配置，请稍后再试。</li>"},
    {403,
     "<li>您当前所请求的资源已被禁止访问。</li>\r\n"
     "<li>您所请求的资源已经被设置禁止访问或者服务器没有足够的读写权限。</li>"},
    {404,
     "<li>您所请求的资源在本服务器上无法找到。</li>\r\n"
     "<li>您所请求的资源可能已经被移除、更名或是暂时被禁用。</li>"},
    {405,
     "<li>此操作在本服务器上不被允许。</li>\r\n"
     "<li>请检查您的请求方法。</li>"},
    {413,
     "<li>您的请求正文内容超过了限制，无法继续解析。</li>\r\n"
     "<li>建议您缩短请求内容或者增大限制值。</li>"},
    {414,
     "<li>您的请求行过长。</li>\r\n"
     "<li>请缩短您的请求后再次提交。</li>"},
    {500,
     "<li>服务器发生了错误，无法继续提供服务。</li>\r\n"
     "<li>服务器运行遇到了问题或是配置不正确。</li>"},
    {501,
     "<li>本请求方法还没有实现。</li>\r\n"
     "<li>请检查您的请求方法并稍后再试。</li>"},
    {502,
     "<li>服务器网关发生了错误，无法继续提供服务。</li>\r\n"
     "<li>网关或上游服务器遇到了问题或是配置不正确。</li>"},
    {503,
     "<li>您暂时无法访问此服务器。</li>\r\n"
     "<li>服务器可能遇到了临时问题或者需要维护。</li>"},
    {504,
     "<li>您暂时无法访问这个页面。</li>\r\n"
     "<li>已经超过了预设的网关等待时间，但是网关依然没有传回数据。</li>"},
    {505,
     "<li>请求的协议版本与服务器不匹配。</li>\r\n"
     "<li>请更换与服务器一致的协议版本并稍后再试。</li>"},
};
constexpr const char kDefaultExplanation[] = "<li>您的请求当前无法被处理，请稍后再试。</li>";

constexpr const char kStatusPageTemplate[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"/><title>%e</title><style type=\"text/css\">"
    "BODY{font:8pt/12pt verdana}H1{font:13pt/15pt verdana}H2{font:8pt/12pt verdana}"
    "A:link{color:red}A:visited{color:maroon}</style></head><body><table width=\"500\"border=\"0\""
    "cellspacing=\"10\"><tbody><tr><td><h1>%e</h1>抱歉，请求无法处理。<hr/><p>详细信息：</p>"
    "<ul>%c</ul><h2>HTTP错误 %e<br/>%s</h2></td></tr></tbody></table></body></html>";

// For 404 this gives "404 - " followed by ReasonPhrase(404); the template uses it three times, in
// the title and in both headings.
std::string StatusHeading(int status) { return std::to_string(status) + " - " + ReasonPhrase(status); }

}  // namespace

const char* ReasonPhrase(int status) { return platform::ReasonPhrase(status); }

const char* StatusExplanation(int status) {
  for (const auto& entry : kExplanations) {
    if (entry.status == status) return entry.explanation;
  }
  return kDefaultExplanation;
}

std::string BuildStatusPage(int status) {
  std::string page = kStatusPageTemplate;
  // "%e" is replaced before "%c", so a placeholder inside an explanation would stay literal; the
  // fixed table holds none.
  platform::ReplaceAll(page, "%e", StatusHeading(status));
  platform::ReplaceAll(page, "%c", StatusExplanation(status));
  platform::ReplaceAll(page, "%s", kServerDisplayName);
  return AnsiToUtf8(page);
}

std::string BuildPluginStatusPage(int status, const char* text, uint32_t length) {
  if (text == nullptr || length == 0) return {};
  // strnlen stops at length or at the first zero byte, whichever comes first, so text need not be
  // terminated within its length.
  const std::string_view given(text, strnlen(text, length));
  std::string page = kStatusPageTemplate;
  platform::ReplaceAll(page, "%c", given);
  platform::ReplaceAll(page, "%e", StatusHeading(status));
  platform::ReplaceAll(page, "%s", kServerDisplayName);
  return AnsiToUtf8(page);
}

}  // namespace kovra
