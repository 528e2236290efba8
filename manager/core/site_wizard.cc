#include "manager/core/site_wizard.h"

#include "manager/core/site_rules.h"
#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

constexpr size_t kValueBuffer = 10240;
constexpr char kLineBreakRefusal[] = "网站信息中不能包含换行符。";

// A refusal carries no system error: its text is the whole reason, shown as it stands.
platform::Status Refused(std::string_view text) { return platform::Status::Failed(0, text); }

// A DNS name ends in an optional dot ("example.com." is "example.com").
std::string_view WithoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Whether a site the server would load answers host on port: the server takes a file with host,
// doc_root and default_pages and a port of 1 to 65535 (read whole), and matches the Host header's name without
// regard to ASCII case or a trailing dot.
bool HostInUse(const std::string& hosts_folder, const std::string& host, int32_t port) {
  for (const std::string& file_name : ListSiteFileNames(hosts_folder)) {
    const std::string path = hosts_folder + "/" + file_name;
    auto read = [&](const char* key, const char* default_value) {
      return platform::ReadProfileString(path, kSiteSection, key, default_value, kValueBuffer);
    };
    if (!platform::EqualsIgnoreAsciiCase(WithoutTrailingDot(read("host", "")), WithoutTrailingDot(host)) ||
        read("doc_root", "").empty() || read("default_pages", "").empty()) {
      continue;
    }
    if (platform::ReadFormNumber(read("port", "80")) == port) return true;
  }
  return false;
}

}  // namespace

std::string CheckSiteName(const NewSiteFields& fields) {
  if (fields.name.empty()) return "站点名字不能为空！";
  if (!IsUsableSiteName(fields.name)) return "站点名字不能包含“/”或换行符，也不能是“.”或“..”。";
  return {};
}

std::string CheckSiteHost(const NewSiteFields& fields) {
  if (fields.host.empty() || platform::ReadFormNumber(fields.port) == 0) return "站点域名或端口不能为空！";
  if (HasLineBreak(fields.host) || HasLineBreak(fields.port)) return kLineBreakRefusal;
  if (!IsUsablePort(fields.port)) return "端口必须是 1 到 65535 之间的数字。";
  return {};
}

std::string CheckSiteFolder(const NewSiteFields& fields) {
  if (fields.folder.empty()) return "网站主目录不能为空！";
  if (HasLineBreak(fields.folder)) return kLineBreakRefusal;
  return {};
}

std::string CheckDefaultPages(const NewSiteFields& fields) {
  if (fields.default_pages.empty()) return "默认页面不能为空！";
  if (HasLineBreak(fields.default_pages)) return kLineBreakRefusal;
  return {};
}

std::string BuildWizardSummary(const NewSiteFields& fields) {
  return "名称: " + fields.name + "\r\n域名(主机头): " + fields.host + ":" + fields.port + "\r\n主目录: " +
         fields.folder + "\r\n默认页面: " + fields.default_pages + "\r\n允许插件: " +
         (fields.allow_plugins ? "是" : "否") + "\r\n";
}

platform::StatusOr<std::string> CreateSiteFile(const std::string& hosts_folder, const NewSiteFields& fields) {
  // In the order of the pages, so the refusal is the one the first wrong page would give.
  for (WizardFieldCheck check : {CheckSiteName, CheckSiteHost, CheckSiteFolder, CheckDefaultPages}) {
    if (std::string refusal = check(fields); !refusal.empty()) return Refused(refusal);
  }
  const int32_t port = platform::ReadFormNumber(fields.port);
  if (HostInUse(hosts_folder, ValueAsReadBack(fields.host), port)) {
    return Refused("该域名已经在其他配置文件中使用。请再确认一下。");
  }
  if (!FindSiteFile(hosts_folder, fields.name).empty()) return Refused("该网站已经存在，请再确认一下。");

  const std::string path = hosts_folder + "/" + fields.name + ".ini";
  bool ok = true;
  auto write = [&](const char* section, const char* key, const std::string& value) {
    ok = ok && platform::WriteProfileString(path, section, key, value).ok();
  };
  write(kSiteSection, "host", fields.host);
  write(kSiteSection, "doc_root", fields.folder);
  write(kSiteSection, "default_pages", fields.default_pages);
  write(kSiteSection, "port", fields.port);
  write(kSiteSection, "run_level", fields.allow_plugins ? "exec" : "static");
  write("CGI", "app", "");
  write("FastCGI", "IP", "127.0.0.1");
  write("FastCGI", "Port", "9000");
  if (!ok) return Refused("保存配置时发生了错误。\r\n请确保输入的信息中不包含非法字符或者管理器是否拥有权限。");
  return std::string("恭喜您，站点创建成功！");
}

}  // namespace kovra::manager
