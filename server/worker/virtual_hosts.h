// Sites (Hosts/*.ini) and the listening servers derived from them. Filled once by the worker before
// any server starts; read without a lock afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "server/net/http_server.h"

namespace kovra {

struct VirtualHostConfig {
  std::string ini_path;  // full path of the site file (site settings are read from it on request)
  std::string host;
  std::string doc_root;
  std::vector<std::string> default_pages;
  std::string run_level;  // in capitals
  std::string ssl_section;
  uint16_t port = 80;
  bool use_ssl = false;
  platform::UniqueFd access_log;  // open for appending when access logs are on; none otherwise
};

struct ServerEntry {
  uint16_t port = 0;
  bool ssl = false;
  std::unique_ptr<net::HttpServer> server;  // filled by the worker start-up
  std::string site_file;  // "Hosts/<file>": the first site it serves, named when it cannot start
  size_t site_count = 0;  // the sites it serves
};

struct WorkerContext;

// Reads every Hosts/*.ini (".ini" in any letter case, in byte order of the names) into worker.sites,
// in that order.
void LoadVirtualHosts(WorkerContext& worker);

// The servers that sites need: one per distinct port and TLS setting, in the order the sites first
// name them.
std::vector<ServerEntry> ListServerEntries(const std::vector<VirtualHostConfig>& sites);

}  // namespace kovra
