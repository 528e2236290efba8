// The worker's own state: built once by start-up (the settings) and RunWorker on the worker's main
// thread before any server starts, and only read afterwards, so every thread reads it without a
// lock; the site-setting cache, the hook list and the upload-file counter are thread-safe on their
// own. Each connection's context points at it from its accept on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/process_account.h"
#include "server/net/http_server.h"
#include "server/config/mime_map.h"
#include "server/config/server_settings.h"
#include "server/files/watched_stat_cache.h"
#include "server/http/file_content_cache.h"
#include "server/worker/certificates.h"
#include "server/worker/handler_mappings.h"
#include "server/worker/hooks.h"
#include "server/worker/plugin_loader.h"
#include "server/worker/site_setting_cache.h"
#include "server/worker/virtual_hosts.h"

namespace kovra {

struct WorkerContext {
  ServerSettings settings;            // Kovra.ini [Settings]; its kept file let go after the TLS set-up
  // The account the worker serves as once started: chosen (and made) first when it starts as root,
  // else the one it runs as. None: a worker started as root that stays root.
  std::optional<platform::Account> serving_account;
  HostInfo serving;                   // how requests are answered
  std::vector<MimeEntry> mime_types;  // Config/MimeTypes.ini
  std::unique_ptr<net::HttpServerListener> events;  // every server's event handlers; outlives them
  // Sites and TLS contexts come before the servers, so they outlive the servers and their connections.
  std::vector<VirtualHostConfig> sites;  // load order; the first match answers a request
  TlsCertificates tls;
  std::vector<ServerEntry> servers;                 // creation order
  std::vector<HandlerMapping> handler_mappings;  // in the order of reg_ext
  FileContentCache file_cache{64 << 20};  // small static files and their gzip copies, in memory
  WatchedStatCache file_status;            // the status of the files served and of site files, kept while unchanged
  // Values plug-ins read from their request's site file; the file's status comes from file_status.
  SiteSettingCache site_settings{[](const std::string& path, std::string_view section, std::string_view key) {
                                   return ReadIniTextOfReadableFile(path, section, key, "");
                                 },
                                 3, &file_status};
  PluginList plugins;  // loaded after the servers started, before they accept
  HookList hooks;      // registered by plug-ins while the servers run
  std::atomic<uint64_t> upload_file_number{0};  // the next connection's (UploadFilePath)
};

}  // namespace kovra
