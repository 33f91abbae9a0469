// Counts every operator new of the process, for benchmarks that report allocations per operation.
// It replaces the global operator new and delete, so exactly one source file of an executable
// includes it. Thread safety: the counter is a relaxed atomic, read at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// The replacements pair malloc with free themselves; g++ sees only the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
