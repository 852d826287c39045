// brp_malloc in the append pattern of an image build: one million small
// requests (8 to 71 bytes, fixed sequence) served one after another from the
// free chunk that follows the previous one. The standard malloc over the same
// sequence is the reference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "allocator/region.h"

namespace {

constexpr int kRequests = 1000000;

std::vector<uint64_t> request_sizes() {
  std::vector<uint64_t> sizes(kRequests);
  uint32_t x = 12345;
  for (uint64_t& s : sizes) {
    x = x * 1103515245u + 12345u;
    s = 8 + (x >> 16) % 64;
  }
  return sizes;
}

void BM_RegionAppend(benchmark::State& state) {
  const std::vector<uint64_t> sizes = request_sizes();
  uint64_t total = 67;
  for (uint64_t s : sizes) total += s + 11;
  std::vector<unsigned char> buffer(total + total / 10);
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(buffer.begin(), buffer.begin() + 64, 0);  // a new region in the same memory
    brp_malloc_init2(buffer.data(), buffer.size());
    state.ResumeTiming();
    for (uint64_t s : sizes) benchmark::DoNotOptimize(brp_malloc(buffer.data(), s));
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.counters["ns_per_malloc"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRequests), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RegionAppend)->Unit(benchmark::kMillisecond);

void BM_HeapMallocReference(benchmark::State& state) {
  const std::vector<uint64_t> sizes = request_sizes();
  std::vector<void*> blocks(kRequests);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) blocks[i] = std::malloc(sizes[i]);
    state.PauseTiming();
    for (void* p : blocks) std::free(p);
    state.ResumeTiming();
  }
  state.counters["ns_per_malloc"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRequests), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeapMallocReference)->Unit(benchmark::kMillisecond);

}  // namespace
