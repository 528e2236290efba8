// ConnId -> value as one array of slots: open addressing with linear probing and backward-shift
// deletion, so an entry costs its slot and no allocation of its own, and erasing leaves no
// tombstones behind. Ids are never 0: 0 marks a free slot. Not thread-safe: the caller locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "server/net/http_server.h"

namespace kovra::net {

// Spreads ids over the slots (Fibonacci hashing): consecutive ids land far apart.
struct SpreadConnId {
  size_t operator()(ConnId id) const { return static_cast<size_t>(id * 0x9E3779B97F4A7C15ull >> 32); }
};

template <typename Value, typename Hash = SpreadConnId>
class ConnIdSlots {
 public:
  ConnIdSlots() = default;
  ConnIdSlots(const ConnIdSlots&) = delete;
  ConnIdSlots& operator=(const ConnIdSlots&) = delete;

  size_t size() const { return count_; }
  size_t capacity() const { return capacity_; }

  // False (and nothing changed) when the id is already there.
  bool Insert(ConnId id, Value value) {
    if (Locate(id) != kNotFound) return false;
    // Grown at a load of 3/4, so a probe always ends on a free slot.
    if ((count_ + 1) * 4 > capacity_ * 3) Rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
    size_t index = HomeOf(id);
    while (slots_[index].id != 0) index = Next(index);
    slots_[index].id = id;
    slots_[index].value = std::move(value);
    ++count_;
    return true;
  }

  // Removes the id's entry and hands its value out (a default value when there was none), so that
  // the caller can let it go after leaving its lock.
  Value Take(ConnId id) {
    size_t index = Locate(id);
    if (index == kNotFound) return Value{};
    Value taken = std::move(slots_[index].value);
    // Backward shift: each later entry of the run moves into the hole unless its home lies
    // between the hole and itself, so every entry stays reachable from its home.
    size_t hole = index;
    for (size_t at = Next(hole); slots_[at].id != 0; at = Next(at)) {
      size_t home = HomeOf(slots_[at].id);
      if (((at - home) & mask()) >= ((at - hole) & mask())) {
        slots_[hole] = std::move(slots_[at]);
        hole = at;
      }
    }
    slots_[hole].id = 0;
    slots_[hole].value = Value{};
    --count_;
    // A table that emptied after a burst of connections gives most of its slots back.
    if (capacity_ > kMinCapacity && count_ * 8 < capacity_) Rehash(capacity_ / 2);
    return taken;
  }

  // The id's value, or nullptr; valid until the table next changes.
  const Value* Find(ConnId id) const {
    size_t index = Locate(id);
    return index == kNotFound ? nullptr : &slots_[index].value;
  }

  template <typename Visit>
  void ForEach(Visit visit) const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].id != 0) visit(slots_[i].id, slots_[i].value);
    }
  }

 private:
  struct Slot {
    ConnId id = 0;
    Value value{};
  };
  static constexpr size_t kMinCapacity = 8;  // a power of two, like every capacity
  static constexpr size_t kNotFound = SIZE_MAX;

  size_t mask() const { return capacity_ - 1; }
  size_t HomeOf(ConnId id) const { return Hash{}(id) & mask(); }
  size_t Next(size_t index) const { return (index + 1) & mask(); }

  size_t Locate(ConnId id) const {
    if (count_ == 0 || id == 0) return kNotFound;
    for (size_t index = HomeOf(id);; index = Next(index)) {
      if (slots_[index].id == id) return index;
      if (slots_[index].id == 0) return kNotFound;
    }
  }

  void Rehash(size_t capacity) {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    size_t old_capacity = capacity_;
    slots_ = std::make_unique<Slot[]>(capacity);
    capacity_ = capacity;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].id == 0) continue;
      size_t index = HomeOf(old[i].id);
      while (slots_[index].id != 0) index = Next(index);
      slots_[index] = std::move(old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

}  // namespace kovra::net
