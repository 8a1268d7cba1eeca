#ifndef HOYMILES_BENCH_HEAP_COUNTER_H
#define HOYMILES_BENCH_HEAP_COUNTER_H

#include <cstdint>

// Heap allocations made by the calling thread so far: every call of the
// malloc family, which operator new goes through as well, so C++ code and C
// libraries (libmodbus) are counted alike. Per thread, so the simulated
// device's responder thread in the same process is not counted. Only
// counts in a program that links heapCounter.cpp.
std::uint64_t heapAllocationsOfThisThread();

// Allocations of this thread since construction.
class HeapAllocations {
 public:
  HeapAllocations() : start(heapAllocationsOfThisThread()) {}
  std::uint64_t sinceStart() const { return heapAllocationsOfThisThread() - start; }

 private:
  std::uint64_t start;
};

#endif
