// The status monitor's counters: bytes sent and request-body bytes received per listening server,
// turned into per-second rates once a second, and the texts built from them (the shared snapshot and
// the blocks of the status page). Entry points: StatusMonitor, FormatStatusSnapshot,
// FormatListenerBlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::plugins::status {

// Totals return to 0 when they reach this: one tenth of 2^63 as a double gives it.
inline constexpr int64_t kResetThreshold = 922337203685477632;

// One listening server's counters, created on its first traffic.
struct StatusCounters {
  uintptr_t id = 0;           // the server word of the request block
  int32_t up_speed = 0;       // bytes sent during the last interval
  int64_t up_total = 0;       // bytes sent since creation or the last reset
  int64_t up_snapshot = 0;    // up_total at the end of the last interval
  int64_t down_total = 0;     // request-body bytes received since creation or the last reset
  int64_t down_snapshot = 0;  // down_total at the end of the last interval
  int32_t down_speed = 0;     // request-body bytes received during the last interval
};

// The table of counters in order of creation. The traffic hook runs on every I/O thread at every
// send, so counting takes no lock once a server's record exists: each record keeps its totals in
// stripes of atomic counters, a thread adds to the stripe it was given (one cache line per stripe,
// so threads with different stripes never contend) and the readers add the stripes up. The other
// members, and the creation of a record, take the monitor's lock briefly and call nothing outside
// while holding it, so every member may be called under a connection's lock.
class StatusMonitor {
 public:
  StatusMonitor() = default;
  StatusMonitor(const StatusMonitor&) = delete;
  StatusMonitor& operator=(const StatusMonitor&) = delete;
  ~StatusMonitor();

  // The traffic hook's work: HOOK_SEND adds bytes to the sent total, HOOK_BODY to the received
  // total; the record of server is created on its first traffic. Other events change nothing.
  void CountTraffic(uintptr_t server, int32_t event, uint64_t bytes);

  // One interval: the rates from the totals' growth since the last interval (0 for a record's first
  // interval and the first after a reset), then totals at the threshold reset.
  void UpdateRates();

  // A copy of every record, in order of creation.
  std::vector<StatusCounters> Records() const;

 private:
  struct Record;
  Record* Find(uintptr_t server) const;
  Record* FindOrCreate(uintptr_t server);
  StatusCounters Figures(const Record& record) const;

  mutable std::mutex lock_;             // creation, rates and copies; never counting
  std::atomic<Record*> first_{nullptr};  // records are linked in order of creation, freed with the monitor
  Record* last_ = nullptr;               // under lock_
};

// The sums over every record that the snapshot publishes.
struct StatusSums {
  int64_t connections = 0;
  int64_t up_total = 0;
  int64_t down_total = 0;
  int64_t up_speed = 0;
  int64_t down_speed = 0;
};

// "connections|up_total|down_total|up_speed|down_speed" in plain decimal; the connection count and
// the rates are held to the signed 32-bit range.
std::string FormatStatusSnapshot(const StatusSums& sums);

// One listener's block of the status page; position counts from 1, port is the text the host gives.
std::string FormatListenerBlock(size_t position, std::string_view port, int32_t connections,
                                const StatusCounters& counters);

// value in decimal with "," between groups of three digits: 1234567 gives "1,234,567".
std::string GroupThousands(int64_t value);

// bytes per second as kilobytes with two decimals: 1536 gives "1.50".
std::string KilobyteRate(int32_t bytes_per_second);

}  // namespace kovra::plugins::status
