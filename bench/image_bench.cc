// Throughput of the storage files: writing a region with brp_dump_area,
// restoring it with brp_restore_dump, and, as the floor for both, a plain read
// of the same file into memory; then loading an mmap dump
// (brp_restore_mmap_dump + release) against restoring the same image from its
// `.rules` file, for a 1 MiB and a 64 MiB image.
//
// The regions are filled with region StrMaps of short keys and 4-byte values
// (a new map whenever one can grow no further) until not even a fresh map fits,
// so about one 8-byte address slot in every 30 bytes. Files live in a scratch
// directory under $OVRA_TEST_TMP, $TMPDIR or /tmp and are read from the page
// cache: the figures are CPU and memory cost, not disk speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "allocator/region.h"
#include "containers/strmap.h"
#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "support/scratch.h"

namespace {

constexpr uint64_t kMaxMaps = 256;

// Fills the zero-filled buffer with maps. Deterministic, so two buffers get the
// same content apart from their addresses.
void fill_with_maps(void* region, uint64_t size) {
  if (brp_malloc_init2(region, size) != 0 || brp_make_pointers_table(region, kMaxMaps) != 0) {
    std::abort();
  }
  char key[32];
  uint64_t maps = 0;
  int32_t i = 0;
  while (maps < kMaxMaps) {
    auto* m = static_cast<StrMap*>(brp_calloc(region, 1, sizeof(StrMap)));
    if (m == nullptr) break;
    brp_set_pointer_to_number(region, maps++, m);
    int32_t in_map = 0;
    for (;; ++i, ++in_map) {
      std::snprintf(key, sizeof key, "key-%09d", i);
      if (brp_map_set_(m, key, &i, sizeof i, region) != 0) break;
    }
    if (in_map == 0) break;
  }
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

Buffer zeroed(uint64_t size) {
  auto* p = static_cast<unsigned char*>(std::calloc(1, size));
  if (p == nullptr) std::abort();
  return Buffer(p);
}

// The two builds of one size, the `.rules` file written from them, and a dump
// made from that file.
struct Images {
  uint64_t size = 0;
  Buffer a, b;                // a is consumed by each write: restored from `pristine`
  std::vector<unsigned char> pristine;
  std::string rules, dump, scratch;
  uint64_t dump_address = 0, dump_length = 0;
  bool dump_reserved = false;
};

// A scratch directory, removed with its files at exit.
const std::filesystem::path& work_dir() {
  static const test_support::TempDir dir("image-bench");
  return dir.path();
}

// Keeps the dump's address range out of use while no benchmark maps the dump
// (a 64 MiB heap block could otherwise land there); released right before a
// benchmark maps it and taken again after.
void reserve_dump_range(Images& im) {
  MmapDumpHeader h;
  const int fd = ::open(im.dump.c_str(), O_RDONLY);
  if (fd < 0 || ::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) std::abort();
  ::close(fd);
  im.dump_address = h.mapping_address;
  im.dump_length = h.header_size + h.image_length;
  void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(im.dump_address));
  void* got = ::mmap(want, im.dump_length, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  im.dump_reserved = got == want;
  if (got != MAP_FAILED && got != want) ::munmap(got, im.dump_length);
}

void release_dump_range(Images& im) {
  if (!im.dump_reserved) return;
  ::munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(im.dump_address)), im.dump_length);
  im.dump_reserved = false;
}

Images& images(uint64_t size) {
  static std::map<uint64_t, std::unique_ptr<Images>> all;
  std::unique_ptr<Images>& slot = all[size];
  if (slot) return *slot;
  slot = std::make_unique<Images>();
  Images& im = *slot;
  im.size = size;
  im.a = zeroed(size);
  im.b = zeroed(size);
  fill_with_maps(im.a.get(), size);
  fill_with_maps(im.b.get(), size);
  im.pristine.assign(im.a.get(), im.a.get() + size);
  const std::string tag = std::to_string(size >> 20) + "m";
  im.rules = (work_dir() / (tag + ".rules")).string();
  im.dump = (work_dir() / (tag + ".dump")).string();
  im.scratch = (work_dir() / (tag + ".rules.raw")).string();
  if (brp_dump_area(im.a.get(), im.b.get(), im.rules.c_str(), kImageKey) != 0) std::abort();
  std::memcpy(im.a.get(), im.pristine.data(), size);
  if (brp_create_mmap_dump(im.rules.c_str(), im.dump.c_str()) != 0) std::abort();
  reserve_dump_range(im);
  return im;
}

uint64_t arg_size(const benchmark::State& state) {
  return static_cast<uint64_t>(state.range(0)) << 20;
}

void set_counters(benchmark::State& state, const Images& im) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.size));
  state.counters["slots"] = static_cast<double>(
      (std::filesystem::file_size(im.rules) - kImageFileHeaderSize - im.size) / kPointerRecordSize);
}

// ---- benchmarks -------------------------------------------------------------------

void BM_DumpArea(benchmark::State& state) {
  Images& im = images(arg_size(state));
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(im.a.get(), im.pristine.data(), im.size);  // the write consumes a
    state.ResumeTiming();
    if (brp_dump_area(im.a.get(), im.b.get(), im.scratch.c_str(), kImageKey) != 0) {
      state.SkipWithError("brp_dump_area failed");
      break;
    }
  }
  set_counters(state, im);
}

void BM_RestoreDump(benchmark::State& state) {
  Images& im = images(arg_size(state));
  for (auto _ : state) {
    void* r = brp_restore_dump(im.rules.c_str(), kImageKey);
    if (r == nullptr) {
      state.SkipWithError("brp_restore_dump failed");
      break;
    }
    benchmark::DoNotOptimize(r);
    std::free(r);
  }
  set_counters(state, im);
}

// The floor for the reader: the same file read into a fresh heap block.
void BM_ReadFile(benchmark::State& state) {
  Images& im = images(arg_size(state));
  for (auto _ : state) {
    const int fd = ::open(im.rules.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
    auto* p = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(st.st_size)));
    size_t done = 0;
    while (done < static_cast<size_t>(st.st_size)) {
      const ssize_t n = ::read(fd, p + done, static_cast<size_t>(st.st_size) - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  set_counters(state, im);
}

void BM_MmapDumpLoad(benchmark::State& state) {
  Images& im = images(arg_size(state));
  release_dump_range(im);
  for (auto _ : state) {
    DumpRelease release = nullptr;
    void* image = brp_restore_mmap_dump(im.dump.c_str(), &release);
    if (image == nullptr) {
      state.SkipWithError("dump address taken in this process");
      break;
    }
    benchmark::DoNotOptimize(image);
    release(image);
  }
  reserve_dump_range(im);
  set_counters(state, im);
}

// As above, and then one read per page: the cost a worker pays when it uses
// the whole image (page faults on the private mapping).
void BM_MmapDumpLoadTouchAll(benchmark::State& state) {
  Images& im = images(arg_size(state));
  release_dump_range(im);
  const long page = ::sysconf(_SC_PAGESIZE);
  for (auto _ : state) {
    DumpRelease release = nullptr;
    auto* image = static_cast<unsigned char*>(brp_restore_mmap_dump(im.dump.c_str(), &release));
    if (image == nullptr) {
      state.SkipWithError("dump address taken in this process");
      break;
    }
    unsigned sum = 0;
    for (uint64_t off = 0; off < im.size; off += static_cast<uint64_t>(page)) sum += image[off];
    benchmark::DoNotOptimize(sum);
    release(image);
  }
  reserve_dump_range(im);
  set_counters(state, im);
}

BENCHMARK(BM_DumpArea)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreDump)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmapDumpLoad)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MmapDumpLoadTouchAll)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
