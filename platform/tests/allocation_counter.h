// Counts the calling thread's allocations through operator new, for tests that show a path does
// not allocate. The replacement operators are defined here: include this header in exactly one
// source file of a test program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kovra::testing_support {

inline thread_local std::size_t allocations_on_this_thread = 0;

// The number of allocations the calling thread made while the object lived.
class AllocationCounter {
 public:
  AllocationCounter() : start_(allocations_on_this_thread) {}
  std::size_t count() const { return allocations_on_this_thread - start_; }

 private:
  std::size_t start_;
};

inline void* CountedAllocation(std::size_t size) {
  ++allocations_on_this_thread;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace kovra::testing_support

// Every form the program may pair is replaced, so memory is always freed by the form that took it.
void* operator new(std::size_t size) { return kovra::testing_support::CountedAllocation(size); }
void* operator new[](std::size_t size) { return kovra::testing_support::CountedAllocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++kovra::testing_support::allocations_on_this_thread;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++kovra::testing_support::allocations_on_this_thread;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
