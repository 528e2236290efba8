#include "plugins/status/status_monitor.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::status {
namespace {

int32_t HeldTo32Bits(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void AddSaturated(int64_t& total, int64_t count) {
  total = total > std::numeric_limits<int64_t>::max() - count ? std::numeric_limits<int64_t>::max() : total + count;
}

// One direction of one record: the rate of the interval, then the snapshot; a reset at the threshold.
void UpdateDirection(int64_t& total, int64_t& snapshot, int32_t& speed) {
  speed = (total != snapshot && snapshot != 0) ? HeldTo32Bits(total - snapshot) : 0;
  snapshot = total;
  if (total >= kResetThreshold) {
    total = 0;
    snapshot = 0;
  }
}

}  // namespace

void StatusMonitor::CountTraffic(uintptr_t server, int32_t event, uint64_t bytes) {
  // Totals are reset once a second at the threshold; until then they must not overflow.
  const int64_t count = static_cast<int64_t>(std::min<uint64_t>(bytes, kResetThreshold));
  std::lock_guard<std::mutex> guard(lock_);
  auto record = std::find_if(records_.begin(), records_.end(),
                             [server](const StatusCounters& counters) { return counters.id == server; });
  if (record == records_.end()) {
    records_.push_back(StatusCounters{});
    record = records_.end() - 1;
    record->id = server;
  }
  if (event == HOOK_SEND) {
    AddSaturated(record->up_total, count);
  } else if (event == HOOK_BODY) {
    AddSaturated(record->down_total, count);
  }
}

void StatusMonitor::UpdateRates() {
  std::lock_guard<std::mutex> guard(lock_);
  for (StatusCounters& counters : records_) {
    UpdateDirection(counters.up_total, counters.up_snapshot, counters.up_speed);
    UpdateDirection(counters.down_total, counters.down_snapshot, counters.down_speed);
  }
}

std::vector<StatusCounters> StatusMonitor::Records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_;
}

std::string FormatStatusSnapshot(const StatusSums& sums) {
  return std::to_string(HeldTo32Bits(sums.connections)) + "|" + std::to_string(sums.up_total) + "|" +
         std::to_string(sums.down_total) + "|" + std::to_string(HeldTo32Bits(sums.up_speed)) + "|" +
         std::to_string(HeldTo32Bits(sums.down_speed));
}

std::string FormatListenerBlock(size_t position, std::string_view port, int32_t connections,
                                const StatusCounters& counters) {
  std::string block = "监听器: #" + std::to_string(position) + " @ 端口(";
  block.append(port);
  block += ")<br />连接数: " + std::to_string(connections);
  block += "<br />上行速度: " + KilobyteRate(counters.up_speed) + "KB/s, 下行速度: " + KilobyteRate(counters.down_speed);
  block += "KB/s<br />总流量: 上行 " + GroupThousands(counters.up_total) + " B, 下行 " +
           GroupThousands(counters.down_total) + " B<br /><br />";
  return block;
}

std::string GroupThousands(int64_t value) {
  const std::string digits = std::to_string(value);
  const size_t sign = (value < 0) ? 1 : 0;
  std::string grouped = digits.substr(0, sign);
  for (size_t i = sign; i < digits.size(); ++i) {
    if (i > sign && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

std::string KilobyteRate(int32_t bytes_per_second) {
  // to_chars, unlike printf, ignores the locale.
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, bytes_per_second / 1024.0, std::chars_format::fixed, 2);
  return std::string(text, end.ptr);
}

}  // namespace kovra::plugins::status
