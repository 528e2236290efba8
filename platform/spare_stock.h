// A bounded stock of objects given back for reuse, meant to be kept per thread: objects that every
// request needs and that cost the allocator much (large, or holding storage worth keeping) are taken
// from it and given back instead of being made and freed each time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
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

// Where the objects of one thread's ReturningSpareStock go back to from other threads. Shared by the
// stock and by every object made for it, so it outlives its thread while objects are still out.
template <typename T>
class SpareHome {
 public:
  explicit SpareHome(size_t limit) : limit_(limit) { returned_.reserve(limit); }
  SpareHome(const SpareHome&) = delete;
  SpareHome& operator=(const SpareHome&) = delete;

  // On any thread: true when the home took item; false when it is full or its thread has ended,
  // and the caller frees item.
  bool Return(T* item) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_ || returned_.size() >= limit_) return false;
    returned_.push_back(item);  // within the reserved room: never allocates
    return true;
  }

  // The owner's thread: what other threads returned, appended to into.
  void CollectInto(std::vector<T*>& into) {
    std::lock_guard<std::mutex> guard(mutex_);
    into.insert(into.end(), returned_.begin(), returned_.end());
    returned_.clear();
  }

  // The owner's thread ends: what was returned is handed out to be freed, later returns fail.
  std::vector<T*> Close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    return std::exchange(returned_, {});
  }

 private:
  const size_t limit_;
  std::mutex mutex_;  // guards the members below
  std::vector<T*> returned_;
  bool closed_ = false;
};

// A SpareStock kept per thread whose objects may end their use on another thread (a request taken
// on an I/O thread and ended on a plug-in thread). Each object remembers its stock's home in its
// member `std::shared_ptr<SpareHome<T>> spare_home`, set by whoever makes it; given back on another
// thread it goes home, not into that thread's stock, where it would stay unused while its own
// thread makes new ones. The owner takes returned objects when its own have run out.
template <typename T>
class ReturningSpareStock {
 public:
  explicit ReturningSpareStock(size_t limit) : limit_(limit), home_(std::make_shared<SpareHome<T>>(limit)) {
    items_.reserve(limit);
  }
  ~ReturningSpareStock() {
    for (T* item : home_->Close()) delete item;
    for (T* item : items_) delete item;
  }
  ReturningSpareStock(const ReturningSpareStock&) = delete;
  ReturningSpareStock& operator=(const ReturningSpareStock&) = delete;

  // The home a new object made on this thread is given as its spare_home.
  const std::shared_ptr<SpareHome<T>>& home() const { return home_; }

  // A kept or returned object (as it was given back), or nullptr when there is none.
  T* Take() {
    if (items_.empty()) home_->CollectInto(items_);
    if (items_.empty()) return nullptr;
    T* item = items_.back();
    items_.pop_back();
    return item;
  }

  // Called on the thread that owns this stock: keeps an object of its own when there is room, sends
  // another thread's object home, and frees what neither takes.
  void Give(T* item) {
    if (item->spare_home == home_) {
      if (items_.size() < limit_) {
        items_.push_back(item);
        return;
      }
    } else if (item->spare_home && item->spare_home->Return(item)) {
      return;
    }
    delete item;
  }

 private:
  const size_t limit_;
  std::shared_ptr<SpareHome<T>> home_;
  std::vector<T*> items_;
};

}  // namespace kovra::platform
