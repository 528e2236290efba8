// The site list: one row per site file of the Hosts folder, read the way the list shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::manager {

// The name of the single row shown when no site could be listed; commands that need a site look for
// it in the first row.
inline constexpr char kNoSitesRowName[] = "无任何虚拟主机";

struct SiteListRow {
  std::string file_name;      // the site file as enumerated ("" for the placeholder row)
  std::string name;           // column "名称"
  std::string host;           // column "域名(主机头)"
  int32_t port = 80;          // column "端口"
  std::string doc_root;       // column "站点目录"
  std::string default_pages;  // column "默认文档"
  bool allow_plugins = false; // column "允许插件": run_level is "exec" in any case
  std::string ssl_section;    // column "绑定证书"
  bool use_ssl = false;       // the row's picture: 3 when use_ssl reads as 1, else 0
};

struct SiteListLoad {
  std::vector<SiteListRow> rows;       // the listed sites, or the placeholder row alone
  std::vector<std::string> errors;     // one error-box text per site file that cannot be listed
  bool placeholder = false;
};

// Reads every site file of program_folder + "/Hosts" in the server's order. Files without host,
// doc_root or default_pages give an error text and no row; no row at all gives the placeholder row.
SiteListLoad LoadSiteRows(const std::string& program_folder);

// The texts of a row's seven columns, in column order.
std::vector<std::string> SiteRowColumns(const SiteListRow& row);

}  // namespace kovra::manager
