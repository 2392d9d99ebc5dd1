// Replacements of the global allocation functions for test programs that
// refuse allocations on purpose, as a machine out of memory would. A
// program that links sim/refused_allocations.cpp gets them; it then says
// which allocations to refuse with setAllocationRefusal. Every form that
// pairs with the plain delete is replaced, so that each block is taken and
// given back through malloc and free (a sanitizer's own forms would
// otherwise see a block of theirs released by free); the aligned forms
// keep their own pairing.
#ifndef NSC_SIM_TESTING_REFUSED_ALLOCATIONS_H_
#define NSC_SIM_TESTING_REFUSED_ALLOCATIONS_H_

#include <cstddef>

namespace nsc::sim {

// Asked before every allocation, on the allocating thread: true refuses
// it (std::bad_alloc, or null for the nothrow forms). Must not allocate.
using AllocationRefusal = bool (*)(std::size_t size);

// Replaces the question; null refuses nothing (the default).
void setAllocationRefusal(AllocationRefusal refuse);

}  // namespace nsc::sim

#endif  // NSC_SIM_TESTING_REFUSED_ALLOCATIONS_H_
