// The defaults of section [Settings] of Config/Kovra.ini: the value each key stands for when the file
// does not have it. The server reads the section at every start and the administration program shows
// and edits it; both take the defaults from this one table, so the page shows what the server uses.
#pragma once

#include <cstdint>

namespace kovra::platform {

struct SettingsDefaults {
  int32_t Conn;  // kept for the administration program's page; the server does not read it
  int32_t MaxConn;
  int32_t LimitBodySize;  // KiB
  bool WriteAccessLog;
  bool EnableGZIP;
  const char* ServerAdmin;  // a mailbox name without a host is a mailbox at the local host
  bool DirectoryListing;
};

inline constexpr SettingsDefaults kSettingsDefaults{
    .Conn = 30000,
    .MaxConn = 30000,
    .LimitBodySize = 8192,
    .WriteAccessLog = true,
    .EnableGZIP = true,
    .ServerAdmin = "webmaster",
    .DirectoryListing = true,
};

}  // namespace kovra::platform
