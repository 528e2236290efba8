#include "server/worker/virtual_hosts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/account_access.h"
#include "platform/process_account.h"
#include "platform/append_only_file.h"
#include "platform/text_rules.h"
#include "server/config/process_globals.h"
#include "server/config/server_settings.h"
#include "server/log/error_log.h"
#include "server/worker/run_time_folders.h"
#include "server/worker/worker_context.h"

namespace kovra {

namespace {

constexpr const char kSection[] = "VirtualHost";

// A site file's keys as written; the initial values are the defaults of missing keys.
struct SiteFileValues {
  std::string host;
  std::string doc_root;
  std::string default_pages;
  int32_t port = 80;
  std::string run_level = "STATIC";
  int32_t use_ssl = 0;
  std::string ssl_section;
};

constexpr SettingKey<SiteFileValues> kSiteKeys[] = {
    {"host", SettingType::kText, &SiteFileValues::host},
    {"doc_root", SettingType::kText, &SiteFileValues::doc_root},
    {"default_pages", SettingType::kText, &SiteFileValues::default_pages},
    // Read whole, not cut to 16 bits: "84836" is no port, not port 19300.
    {"port", SettingType::kFormNumber, &SiteFileValues::port},
    {"run_level", SettingType::kUpperText, &SiteFileValues::run_level},
    {"use_ssl", SettingType::kSiteNumber16, &SiteFileValues::use_ssl},
    {"ssl_section", SettingType::kText, &SiteFileValues::ssl_section},
};

bool HasIniExtension(const std::string& name) {
  return name.size() > 4 && platform::EqualsIgnoreAsciiCase(std::string_view(name).substr(name.size() - 4), ".ini");
}

// Regular files named *.ini in byte order, so the first-match order of sites never depends on the
// directory's own order.
std::vector<std::string> ListSiteFiles(const std::string& hosts_dir) {
  std::vector<std::string> names;
  DIR* dir = opendir(hosts_dir.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!HasIniExtension(name)) continue;
    struct stat info;
    if (stat((hosts_dir + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    names.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void LogInvalidSite(const std::string& file_name, const char* what) {
  WriteErrorLog("[Vhosts] Error while loading vhost: " + file_name + ", invalid " + what + ".");
}

// The site still loads (its requests get 404 or 403), but the operator learns why at start. False
// when it warned; a folder this process may not look into is not called missing (see below).
bool WarnAboutDocumentRoot(const std::string& file_name, const std::string& doc_root) {
  struct stat info;
  if (stat(doc_root.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
  } else if (errno == EACCES) {
    return true;
  }
  WriteErrorLog("[Vhosts] Warning in vhost: " + file_name + ", doc_root " + doc_root +
                " is missing or not a folder.");
  return false;
}

// Root reaches every folder, the serving account perhaps not (a site under /root): every request of
// the site would then get 403 without a line, so the folder is tried as that account.
void WarnAboutUnreachableDocumentRoot(const std::string& file_name, const std::string& doc_root,
                                      const platform::Account& account) {
  const platform::Status reached = platform::CheckAccountAccess(account, doc_root, X_OK);
  if (reached.ok()) return;
  WriteErrorLog("[Vhosts] Warning in vhost: " + file_name + ", doc_root " + doc_root + " cannot be reached by " +
                account.name + ", the account the worker serves as: " + reached.SystemText() + ".");
}

// Host names compare without regard to case or a trailing dot, as clients send them.
std::string_view HostKey(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

// A second site with the host and port of an earlier one never gets a request: the first wins.
void WarnAboutSameHostAndPort(const std::vector<VirtualHostConfig>& sites, const std::string& file_name,
                              const VirtualHostConfig& site) {
  for (const VirtualHostConfig& earlier : sites) {
    if (earlier.port != site.port || !platform::EqualsIgnoreAsciiCase(HostKey(earlier.host), HostKey(site.host))) {
      continue;
    }
    const size_t slash = earlier.ini_path.rfind('/');
    WriteErrorLog("[Vhosts] Warning in vhost: " + file_name + ", host " + site.host + " on port " +
                  std::to_string(site.port) + " is already served by " + earlier.ini_path.substr(slash + 1) +
                  ", which answers its requests.");
    return;
  }
}

// The site's access log in WebLogs, opened without following a link (see run_time_folders.h); none when
// something else than the site's own regular file stands there, and error.log names it.
platform::UniqueFd OpenAccessLog(int log_folder, const std::string& site_file) {
  const std::string name = site_file.substr(0, site_file.size() - 4) + ".log";
  platform::StatusOr<platform::UniqueFd> log = platform::OpenAppendOnlyFile(log_folder, name);
  if (log.ok()) return std::move(log).value();
  WriteErrorLog("[Vhosts] Access log " + g_process.executable_directory + "/WebLogs/" + name + " refused (" +
                log.status().ToString() + "): the site " + site_file + " is served without it.");
  return platform::UniqueFd();
}

}  // namespace

std::vector<ServerEntry> ListServerEntries(const std::vector<VirtualHostConfig>& sites) {
  std::vector<ServerEntry> servers;
  for (const VirtualHostConfig& site : sites) {
    // The first entry on the port decides: same TLS setting shares it, the other setting gets an
    // entry of its own (which then cannot start on the taken port).
    ServerEntry* shared = nullptr;
    for (ServerEntry& entry : servers) {
      if (entry.port != site.port) continue;
      if (entry.ssl == site.use_ssl) shared = &entry;
      break;
    }
    if (shared != nullptr) {
      ++shared->site_count;
      continue;
    }
    ServerEntry entry;
    entry.port = site.port;
    entry.ssl = site.use_ssl;
    entry.site_file = "Hosts/" + site.ini_path.substr(site.ini_path.rfind('/') + 1);
    entry.site_count = 1;
    servers.push_back(std::move(entry));
  }
  return servers;
}

void LoadVirtualHosts(WorkerContext& worker) {
  const std::string hosts_dir = g_process.executable_directory + "/Hosts";
  const platform::UniqueFd log_folder = worker.settings.WriteAccessLog ? OpenLogFolder() : platform::UniqueFd();
  for (const std::string& file_name : ListSiteFiles(hosts_dir)) {
    VirtualHostConfig site;
    site.ini_path = hosts_dir + "/" + file_name;
    SiteFileValues values;
    ReadSettingsSection<SiteFileValues>(platform::IniFile::Read(site.ini_path), kSection, kSiteKeys, values);
    site.host = std::move(values.host);
    if (site.host.empty()) {
      LogInvalidSite(file_name, "host");
      continue;
    }
    site.doc_root = std::move(values.doc_root);
    if (site.doc_root.empty()) {
      LogInvalidSite(file_name, "doc_root");
      continue;
    }
    if (values.default_pages.empty()) {
      LogInvalidSite(file_name, "default_pages");
      continue;
    }
    site.default_pages = platform::SplitList(values.default_pages);
    const int32_t port = values.port;
    site.run_level = std::move(values.run_level);
    const int32_t use_ssl = values.use_ssl;
    site.ssl_section = std::move(values.ssl_section);
    if (port < 1 || port > 65535) {
      // Port 0 would listen on a random port no client knows of; others do not exist.
      LogInvalidSite(file_name, "port");
      continue;
    }
    site.port = static_cast<uint16_t>(port);
    if (WarnAboutDocumentRoot(file_name, site.doc_root) && worker.serving_account) {
      WarnAboutUnreachableDocumentRoot(file_name, site.doc_root, *worker.serving_account);
    }
    if (log_folder.valid()) site.access_log = OpenAccessLog(log_folder.get(), file_name);
    if (use_ssl != 0) {
      if (site.ssl_section.empty()) {
        WriteErrorLog("[Vhosts] No ssl section specified : " + file_name);
        continue;
      }
      site.use_ssl = true;
    }
    WarnAboutSameHostAndPort(worker.sites, file_name, site);
    worker.sites.push_back(std::move(site));
  }
}

}  // namespace kovra
