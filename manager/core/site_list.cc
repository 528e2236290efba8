/*
 * Builds the site list's rows by reading each site file's VirtualHost keys, and collects one error
 * text for each file that lacks a required value. When no row is left, a single placeholder row
 * stands in, marked by load.placeholder.
 */
#include "manager/core/site_list.h"

#include "manager/core/site_rules.h"
#include "platform/ini_profile.h"
#include "platform/text_rules.h"

namespace kovra::manager {
namespace {

constexpr size_t kValueBuffer = 10240;

std::string ReadSiteValue(const std::string& path, const char* key, const char* default_value) {
  return platform::ReadProfileString(path, kSiteSection, key, default_value, kValueBuffer);
}

// The placeholder's file_name stays empty, so it names no site file.
SiteListRow PlaceholderRow(const std::string& program_folder) {
  SiteListRow row;
  row.name = kNoSitesRowName;
  row.host = "(*)";
  row.port = 80;
  row.doc_root = program_folder + "/WebRoot";
  row.default_pages = "index.html";
  return row;
}

}  // namespace

SiteListLoad LoadSiteRows(const std::string& program_folder) {
  SiteListLoad load;
  const std::string hosts_folder = program_folder + "/Hosts";
  for (const std::string& file_name : ListSiteFileNames(hosts_folder)) {
    const std::string path = hosts_folder + "/" + file_name;
    const std::string failure = "无法加载虚拟主机：" + path;
    SiteListRow row;
    row.file_name = file_name;
    row.name = SiteNameOfFile(file_name);
    row.host = ReadSiteValue(path, "host", "");
    // The checks run host, then doc_root, then default_pages; the first empty value decides the
    // error text, and that file gets no row.
    if (row.host.empty()) {
      load.errors.push_back(failure);
      continue;
    }
    row.doc_root = ReadSiteValue(path, "doc_root", "");
    if (row.doc_root.empty()) {
      load.errors.push_back(failure + "\r\n网站目录 doc_root 配置错误。");
      continue;
    }
    row.default_pages = ReadSiteValue(path, "default_pages", "");
    if (row.default_pages.empty()) {
      load.errors.push_back(failure + "\r\n默认页面 default_pages 配置错误。");
      continue;
    }
    // A missing run_level reads as "static", so plugins are off; "EXEC" in any letter case turns
    // them on.
    row.allow_plugins = platform::EqualsIgnoreAsciiCase(ReadSiteValue(path, "run_level", "static"), "exec");
    // The port is read as a typed number, so "8080x" gives 8080.
    row.port = platform::ReadFormNumber(ReadSiteValue(path, "port", "80"));
    row.use_ssl = platform::ReadFormNumber(ReadSiteValue(path, "use_ssl", "0")) == 1;
    row.ssl_section = ReadSiteValue(path, "ssl_section", "");
    load.rows.push_back(std::move(row));
  }
  // The placeholder appears even when site files exist but all of them failed, alongside their
  // errors.
  if (load.rows.empty()) {
    load.rows.push_back(PlaceholderRow(program_folder));
    load.placeholder = true;
  }
  return load;
}

std::vector<std::string> SiteRowColumns(const SiteListRow& row) {
  return {row.name,          row.host, std::to_string(row.port), row.doc_root, row.default_pages,
          row.allow_plugins ? "是" : "否", row.ssl_section};
}

}  // namespace kovra::manager
