// A bounded stock of objects given back for reuse, meant to be kept per thread: objects that every
// request needs and that cost the allocator much (large, or holding storage worth keeping) are taken
// from it and given back instead of being made and freed each time.
#pragma once

#include <cstddef>
#include <vector>

namespace kovra::platform {

template <typename T>
class SpareStock {
 public:
  explicit SpareStock(size_t limit) : limit_(limit) {}
  ~SpareStock() {
    for (T* item : items_) delete item;
  }
  SpareStock(const SpareStock&) = delete;
  SpareStock& operator=(const SpareStock&) = delete;

  bool Full() const { return items_.size() >= limit_; }

  // A kept object (as it was given back), or nullptr when none is kept.
  T* Take() {
    if (items_.empty()) return nullptr;
    T* item = items_.back();
    items_.pop_back();
    return item;
  }

  // Keeps item when there is room, frees it otherwise.
  void Give(T* item) {
    if (Full()) {
      delete item;
    } else {
      items_.push_back(item);
    }
  }

 private:
  const size_t limit_;
  std::vector<T*> items_;
};

}  // namespace kovra::platform
