// Cost of loading the rules in a worker: ovra_make_global_copy() followed by
// ovra_free_global_copy(), from the mmap dump and from the ".rules" file, for
// the bundled example rules (built here by mkbin, as a package build does) and
// for a large image of 10,000 rules (tens of MB) written by this program with
// the real image writer. The Dirty benchmarks
// load once and report the private dirty memory that the load added (from
// /proc/self/smaps_rollup) as a fraction of the image size: a mapped dump is
// shared with the page cache until the loader writes into it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "make-storage/commands.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/paths.h"
#include "support/options_dir.h"
#include "support/scratch.h"
#include "support/storage_images.h"

namespace {

using namespace test_support;

// A rule set of realistic shape: each rule has an alternation as its own
// expression, a check_buf expression, two false-positive patterns and a
// description.
ImageContent large_image(int rules) {
  ImageContent s = small_image(20240101);
  s.rules.clear();
  for (int i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    RuleContent r;
    r.id = 100000 + i;
    r.pattern = "^(?:select|union|insert|update|delete|drop|exec|eval|system|passthru)_" + n +
                "\\s*\\(\\s*[a-z_]+" + n + "(?:\\.php|\\.inc|\\.phtml)?\\s*\\)";
    r.sample = "eval_" + n + "(x" + n + ")";
    r.matchers[0] = {kMatchRegex, "(?:base64_decode|gzinflate|str_rot13)\\(" + n};
    r.fp = {"^/wp-admin/" + n + "/", "^/vendor/[a-z]+/" + n};
    r.description = "Rule " + n + ": " + std::string(600, 'd');
    s.rules.push_back(r);
  }
  for (int i = 0; i < 200; ++i) s.black_urls.push_back("bad" + std::to_string(i) + ".example");
  return s;
}

// Private_Dirty of this process, in bytes.
long long smaps_bytes(const std::string& field) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long long kb = -1;
  while (in >> key) {
    if (key == field) {
      in >> kb;
      break;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return kb < 0 ? -1 : kb * 1024;
}
long long private_dirty_bytes() { return smaps_bytes("Private_Dirty:"); }
long long resident_bytes() { return smaps_bytes("Rss:"); }

// Builds the example rules with mkbin in a scratch copy of them and installs
// the ".rules" file at `target`.
void build_example_image(const std::string& target) {
  namespace fs = std::filesystem;
  const TempDir scratch("loading-bench");
  fs::copy(EXAMPLE_RULES, scratch.path(), fs::copy_options::recursive);
  {
    const CurrentDir in(scratch.path());
    if (mk_binfile() != 0) std::abort();
  }
  fs::copy_file(scratch.path() / ".rules", target, fs::copy_options::overwrite_existing);
}

// The four installed layouts: for each image an options directory with its
// ".rules" file and dump, and one with the ".rules" file only.
struct Images {
  OptionsDir small_dump, small_rules, large_dump, large_rules;
  uint64_t small_length = 0, large_length = 0;

  Images() {
    const ImageContent large = large_image(10000);
    build_example_image(small_dump.path(".rules"));
    write_global_image(large_dump.path(".rules"), large, size_t{256} << 20);
    for (OptionsDir* d : {&small_dump, &small_rules, &large_dump, &large_rules}) {
      ovra_internal::set_options_dir(d->path("").c_str());
      d->make_lock_file();
    }
    if (::link(small_dump.path(".rules").c_str(), small_rules.path(".rules").c_str()) != 0 ||
        ::link(large_dump.path(".rules").c_str(), large_rules.path(".rules").c_str()) != 0) {
      std::abort();
    }
    {
      DumpWriter dumps;  // the two dumps record different addresses
      dumps.write(small_dump.path(".rules"), small_dump.path(".rulesdump"));
      dumps.write(large_dump.path(".rules"), large_dump.path(".rulesdump"));
    }
    small_length = read_dump_header(small_dump.path(".rulesdump")).image_length;
    large_length = read_dump_header(large_dump.path(".rulesdump")).image_length;
  }
};

Images& images() {
  static Images all;  // made on first use; removes its directories at exit
  return all;
}

struct Setup {
  OptionsDir* dir;
  bool dump;
  uint64_t length;
};

Setup setup(int64_t large, int64_t dump) {
  Images& im = images();
  OptionsDir* dir = large ? (dump ? &im.large_dump : &im.large_rules)
                          : (dump ? &im.small_dump : &im.small_rules);
  ovra_internal::set_options_dir(dir->path("").c_str());
  return {dir, dump != 0, large ? im.large_length : im.small_length};
}

// True when the loaded image is the mapped dump of `dir`.
bool loaded_from_dump(const Setup& s) {
  return inside_dump_image(ovra_get_global_data(), read_dump_header(s.dir->path(".rulesdump")));
}

// Args: {large, dump}.
void BM_LoadAndFree(benchmark::State& state) {
  const Setup s = setup(state.range(0), state.range(1));
  if (ovra_make_global_copy(nullptr) != 0 || loaded_from_dump(s) != s.dump) {
    state.SkipWithError("the image did not load the expected way");
    ovra_free_global_copy();
    return;
  }
  ovra_free_global_copy();
  for (auto _ : state) {
    const int32_t status = ovra_make_global_copy(nullptr);
    benchmark::DoNotOptimize(status);
    ovra_free_global_copy();
  }
  state.counters["image_MB"] = static_cast<double>(s.length) / 1e6;
  state.SetLabel(std::string(state.range(0) ? "10,000 rules" : "example rules") +
                 (s.dump ? " from the dump" : " from .rules"));
}
BENCHMARK(BM_LoadAndFree)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"large", "dump"})
    ->Unit(benchmark::kMicrosecond);

// Args: {large, dump}. A load followed by the first use of the image, which
// checks the structures of a mapped dump (a ".rules" file is checked while it
// is loaded).
void BM_LoadAndFirstUse(benchmark::State& state) {
  const Setup s = setup(state.range(0), state.range(1));
  for (auto _ : state) {
    const int32_t status = ovra_make_global_copy(nullptr);
    GlobalData* root = ovra_get_global_data();
    if (status != 0 || root == nullptr) {
      state.SkipWithError("the image did not load");
      ovra_free_global_copy();
      return;
    }
    benchmark::DoNotOptimize(root);
    ovra_free_global_copy();
  }
  state.SetLabel(std::string(state.range(0) ? "10,000 rules" : "example rules") +
                 (s.dump ? " from the dump" : " from .rules"));
}
BENCHMARK(BM_LoadAndFirstUse)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"large", "dump"})
    ->Unit(benchmark::kMicrosecond);

// Args: {dump}. One load of the large image: the resident and private dirty
// bytes it added before the image is used, and the resident bytes after its
// first use.
void BM_DirtyAfterLoad(benchmark::State& state) {
  const Setup s = setup(1, state.range(0));
  for (auto _ : state) {
    const long long before = private_dirty_bytes();
    const long long rss_before = resident_bytes();
    if (ovra_make_global_copy(nullptr) != 0) {
      state.SkipWithError("the image did not load");
      ovra_free_global_copy();
      return;
    }
    const long long rss_loaded = resident_bytes();
    const long long after = private_dirty_bytes();
    if (loaded_from_dump(s) != s.dump) {
      state.SkipWithError("the image did not load the expected way");
      ovra_free_global_copy();
      return;
    }
    const long long rss_used = resident_bytes();
    state.counters["resident_MB_loaded"] = static_cast<double>(rss_loaded - rss_before) / 1e6;
    state.counters["resident_MB_used"] = static_cast<double>(rss_used - rss_before) / 1e6;
    state.counters["dirty_MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["image_MB"] = static_cast<double>(s.length) / 1e6;
    state.counters["dirty_fraction"] =
        static_cast<double>(after - before) / static_cast<double>(s.length);
    ovra_free_global_copy();
  }
  state.SetLabel(s.dump ? "10,000 rules from the dump" : "10,000 rules from .rules");
}
BENCHMARK(BM_DirtyAfterLoad)->Arg(1)->Arg(0)->ArgName("dump")->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
