#include "sim/testing/refused_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<nsc::sim::AllocationRefusal> gRefusal{nullptr};

void* allocate(std::size_t size) {
  const nsc::sim::AllocationRefusal refuse =
      gRefusal.load(std::memory_order_relaxed);
  if (refuse != nullptr && refuse(size)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

namespace nsc::sim {

void setAllocationRefusal(AllocationRefusal refuse) { gRefusal.store(refuse); }

}  // namespace nsc::sim

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
