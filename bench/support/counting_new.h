#pragma once
// Heap allocations counted by replacing operator new in the benchmark
// program that links counting_new.cpp: per thread, and over all threads.

#include <atomic>
#include <cstdint>

namespace benchalloc {

extern thread_local uint64_t tAllocs;     // made on this thread so far
extern thread_local int64_t tLiveBytes;  // heap this thread's news hold, as malloc counts it
extern std::atomic<uint64_t> allAllocs;  // made on every thread so far

}  // namespace benchalloc
