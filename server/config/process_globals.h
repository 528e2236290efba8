// Process-wide values written once at start-up, before any other thread exists, and read without a
// lock afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

inline constexpr const char kIdentityText[] = "Kovra/0.4.6";
inline constexpr const char kServerDisplayName[] = "Kovra Web Server";
inline constexpr int64_t kSendBlockLimit = 4194303;  // 4 MiB less one byte

struct ProcessGlobals {
  std::string executable_directory;  // without trailing "/"
  std::string executable_file_name;
  int64_t allocation_granularity = 0;  // page size here; never 0 after start-up
};

extern ProcessGlobals g_process;

}  // namespace kovra
