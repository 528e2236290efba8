// One allocation for a connection, its shared-ownership counts and the server user's object behind
// it (HttpServerOptions::connection_object), so that an idle connection costs one block.
//
// std::allocate_shared places the connection somewhere inside the block type it allocates. The
// user's object lies at the first address after the connection that is aligned for it; the
// allocator below makes room for it: the block starts aligned for the object, so that address is
// never later than the block type's end rounded up to the object's alignment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace kovra::net {

// The user's object behind an owner of owner_size bytes at owner.
inline void* TrailingObjectOf(const void* owner, size_t owner_size, size_t alignment) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(owner) + owner_size;
  return reinterpret_cast<void*>((end + alignment - 1) & ~(uintptr_t{alignment} - 1));
}

// For std::allocate_shared of one object followed by size bytes aligned to alignment.
template <typename T>
class TrailingObjectAllocator {
 public:
  using value_type = T;

  TrailingObjectAllocator(size_t size, size_t alignment) : size_(size), alignment_(alignment) {}
  template <typename U>
  TrailingObjectAllocator(const TrailingObjectAllocator<U>& other)  // NOLINT: rebinding
      : size_(other.size_), alignment_(other.alignment_) {}

  T* allocate(size_t count) {
    // Up to the default alignment plain new: the aligned form may round the size up to a whole
    // step of the alignment, which costs the allocator a step more.
    if (Alignment() <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return static_cast<T*>(::operator new(Bytes(count)));
    return static_cast<T*>(::operator new(Bytes(count), std::align_val_t{Alignment()}));
  }
  void deallocate(T* block, size_t /*count*/) {
    if (Alignment() <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(block);
    } else {
      ::operator delete(block, std::align_val_t{Alignment()});
    }
  }

  template <typename U>
  bool operator==(const TrailingObjectAllocator<U>& other) const {
    return size_ == other.size_ && alignment_ == other.alignment_;
  }

 private:
  template <typename>
  friend class TrailingObjectAllocator;

  size_t Alignment() const { return std::max(alignof(T), alignment_); }
  size_t Bytes(size_t count) const {
    if (size_ == 0) return count * sizeof(T);
    return (count * sizeof(T) + alignment_ - 1) / alignment_ * alignment_ + size_;
  }

  size_t size_;
  size_t alignment_;
};

}  // namespace kovra::net
