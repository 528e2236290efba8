#include "plugins/status/status_monitor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::status {
namespace {

constexpr size_t kStripes = 16;

int32_t HeldTo32Bits(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The stripe of the calling thread: threads take stripes in turn, so a handful of I/O threads each
// count on a line of their own.
size_t StripeOfThisThread() {
  static std::atomic<size_t> next_stripe{0};
  thread_local const size_t stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

// The counters only ever grow (modulo 2^64); a total is their growth since the last reset, held to
// the signed range as the lock-held totals once saturated.
int64_t GrowthSince(uint64_t counted, uint64_t base) {
  const uint64_t growth = counted - base;
  return growth > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(growth);
}

}  // namespace

struct StatusMonitor::Record {
  struct alignas(64) Stripe {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
  };

  // Both directions summed over the stripes: a sum taken while threads count is one that some
  // moment between its first and last read could have shown.
  std::pair<uint64_t, uint64_t> Counted() const {
    uint64_t sent = 0;
    uint64_t received = 0;
    for (const Stripe& stripe : stripes) {
      sent += stripe.sent.load(std::memory_order_relaxed);
      received += stripe.received.load(std::memory_order_relaxed);
    }
    return {sent, received};
  }

  std::array<Stripe, kStripes> stripes;
  std::atomic<Record*> next{nullptr};
  // Under the monitor's lock: the counted sums at the last reset, and the interval's figures (the
  // totals in it are not kept; they are the growth of the counters since the bases).
  uint64_t sent_base = 0;
  uint64_t received_base = 0;
  StatusCounters figures;
};

namespace {

// One direction of one record: the rate of the interval, then the snapshot; a reset at the threshold
// moves the base up to what was counted.
void UpdateDirection(uint64_t counted, uint64_t& base, int64_t& snapshot, int32_t& speed) {
  const int64_t total = GrowthSince(counted, base);
  speed = (total != snapshot && snapshot != 0) ? HeldTo32Bits(total - snapshot) : 0;
  snapshot = total;
  if (total >= kResetThreshold) {
    base = counted;
    snapshot = 0;
  }
}

}  // namespace

StatusMonitor::~StatusMonitor() {
  for (Record* record = first_.load(std::memory_order_relaxed); record != nullptr;) {
    Record* next = record->next.load(std::memory_order_relaxed);
    delete record;
    record = next;
  }
}

StatusMonitor::Record* StatusMonitor::Find(uintptr_t server) const {
  for (Record* record = first_.load(std::memory_order_acquire); record != nullptr;
       record = record->next.load(std::memory_order_acquire)) {
    if (record->figures.id == server) return record;
  }
  return nullptr;
}

StatusMonitor::Record* StatusMonitor::FindOrCreate(uintptr_t server) {
  if (Record* record = Find(server)) return record;
  std::lock_guard<std::mutex> guard(lock_);
  if (Record* record = Find(server)) return record;  // another thread created it meanwhile
  auto* record = new Record;
  record->figures.id = server;
  (last_ == nullptr ? first_ : last_->next).store(record, std::memory_order_release);
  last_ = record;
  return record;
}

void StatusMonitor::CountTraffic(uintptr_t server, int32_t event, uint64_t bytes) {
  if (event != HOOK_SEND && event != HOOK_BODY) return;
  // Totals are reset once a second at the threshold; until then they must not overflow.
  const uint64_t count = std::min<uint64_t>(bytes, kResetThreshold);
  Record::Stripe& stripe = FindOrCreate(server)->stripes[StripeOfThisThread()];
  (event == HOOK_SEND ? stripe.sent : stripe.received).fetch_add(count, std::memory_order_relaxed);
}

StatusCounters StatusMonitor::Figures(const Record& record) const {
  StatusCounters figures = record.figures;
  const auto [sent, received] = record.Counted();
  figures.up_total = GrowthSince(sent, record.sent_base);
  figures.down_total = GrowthSince(received, record.received_base);
  return figures;
}

void StatusMonitor::UpdateRates() {
  std::lock_guard<std::mutex> guard(lock_);
  for (Record* record = first_.load(std::memory_order_acquire); record != nullptr;
       record = record->next.load(std::memory_order_acquire)) {
    const auto [sent, received] = record->Counted();
    UpdateDirection(sent, record->sent_base, record->figures.up_snapshot, record->figures.up_speed);
    UpdateDirection(received, record->received_base, record->figures.down_snapshot, record->figures.down_speed);
  }
}

std::vector<StatusCounters> StatusMonitor::Records() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<StatusCounters> records;
  for (const Record* record = first_.load(std::memory_order_acquire); record != nullptr;
       record = record->next.load(std::memory_order_acquire)) {
    records.push_back(Figures(*record));
  }
  return records;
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
