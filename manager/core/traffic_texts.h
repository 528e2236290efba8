// The server's live traffic figures, read from the status monitor plug-in's shared memory, and the
// texts the traffic line and the tray tip make of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::manager {

inline constexpr const char* kStatusMemoryName = "/KOVRA_PERFORMANCE_STATUS_MONITOR_PLUGIN";

struct TrafficTexts {
  int32_t connections = 0;
  std::string up_total;    // bytes sent
  std::string down_total;  // request-body bytes received
  std::string up_rate;     // bytes sent per second, with "/s"
  std::string down_rate;
};

// The status memory's name: KOVRA_STATUS_MEMORY_NAME when set and not empty (as the plug-in reads
// it), else kStatusMemoryName.
std::string StatusMemoryName();

// The snapshot text at offset 0 of the named shared memory, opened and mapped read-only and unmapped
// again before returning. Empty optional when there is no such memory, when no living worker holds
// it (the writer's lock is gone: its figures are a dead worker's) or when it cannot be mapped. The
// writer's sequence counter (the last 8 bytes of a full-size memory) is honoured, so a copy taken
// during a rewrite is retried; a memory of another size is read as a NUL-terminated text.
std::optional<std::string> ReadStatusSnapshotText(const std::string& name);

// Snapshot "connections|sent total|received total|sent per second|received per second" as texts.
// Any other number of fields, or no snapshot, gives 0, "0B" and "0B/s".
TrafficTexts TrafficTextsFromSnapshot(const std::optional<std::string>& snapshot);

// "上行:  <up rate> , 下行:  <down rate>  总计:  <up total> / <down total>"
std::string TrafficLineText(const TrafficTexts& traffic);

// The running tray icon's tip.
std::string RunningTrayTip(const TrafficTexts& traffic);
inline constexpr const char* kStoppedTrayTip = "柯瓦网站服务器\r\n实例名称：Kovra";

// A tray tip of at most 62 bytes in the legacy code page (GBK, see GbkLength). A longer tip keeps its
// leading items whole (the texts between "\r\n" and "; ", such as "上行: 6.3MB/s"), so a figure is
// never cut in half; only a first item that alone is too long is cut, on a character boundary.
std::string CutTrayTip(std::string_view tip);

}  // namespace kovra::manager
