// Fuzz target of the database loader and matcher. The base is a real
// compiler-made ".rules.v2" (generated rule sources, compiled once per
// process); each input is a list of patches to its structure: 13-byte records
// (offset u32, width selector u8, value u64) that overwrite 1, 4 or 8 bytes
// of the header, references, lists, records and W, or (selector 255) cut the
// file at the offset. Bytes inside the compiled Hyperscan databases and PCRE
// blocks are left alone: those the two libraries' own checks and the
// compiler vouch for. Each patched file is installed in a scratch options
// directory and loaded; when accepted, every rule set is checked with a few
// calls. No crash, hang or sanitizer report may follow.
#include <hs/hs.h>
#include <pcre.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "allocator/region_info.h"
#include "layout/database.h"
#include "make-database/db_compile.h"
#include "make-storage/root.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"
#include "support/db_gen.h"

namespace {

struct Base {
  std::string dir;    // scratch options directory
  std::string bytes;  // the compiler-made file
  std::vector<std::pair<uint64_t, uint64_t>> blobs;  // [begin, end) left alone
};

uint64_t u64(const std::string& b, uint64_t off) {
  uint64_t v = 0;
  if (off + 8 <= b.size()) std::memcpy(&v, b.data() + off, 8);
  return v;
}

Base make_base() {
  Base base;
  char templ[] = "/tmp/database-fuzz-XXXXXX";
  if (::mkdtemp(templ) == nullptr) std::abort();
  base.dir = templ;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(base.dir);
  db_testing::GenOptions o;
  o.rules = 12;
  std::ofstream(base.dir + "/rules.yaml") << db_testing::generated_rules_yaml(o);
  std::ofstream(base.dir + "/exclude_files_list") << "/uploads/\n";
  std::ofstream(base.dir + "/black_urls_list") << "evil.example\n";
  Region* region = ovra_sizing_arena_new(0x4000000);
  GlobalData* root = build_storage(region);
  if (root == nullptr) std::abort();
  const DbBytes db = write_database(plan_database(root, region, read_lines("exclude_files_list")));
  std::free(region);
  std::filesystem::current_path(old);
  if (!db.error.empty()) std::abort();
  base.bytes = db.bytes;

  const std::string& b = base.bytes;
  db_layout::DbHeader h;
  std::memcpy(&h, b.data(), sizeof h);
  for (uint64_t at = h.databases; !db_layout::is_none(u64(b, at)); at += 8) {
    size_t size = 0;
    hs_database_size(reinterpret_cast<const hs_database_t*>(b.data() + u64(b, at)), &size);
    base.blobs.push_back({u64(b, at), u64(b, at) + size});
  }
  if (!db_layout::is_none(h.confirm_table)) {
    for (uint64_t at = h.confirm_table; !db_layout::is_none(u64(b, at)); at += 8) {
      const uint64_t code = u64(b, at) + sizeof(db_layout::DbConfirm);
      size_t size = 0;
      pcre_fullinfo(reinterpret_cast<const pcre*>(b.data() + code), nullptr, PCRE_INFO_SIZE, &size);
      base.blobs.push_back({code, code + size});
      const uint64_t study = u64(b, u64(b, at) + 8);
      if (!db_layout::is_none(study)) base.blobs.push_back({study, study + 64});
    }
  }
  std::filesystem::create_directories(base.dir + "/opts/sigs/PA_RULES_VERSION");
  if (!ovra_internal::set_options_dir((base.dir + "/opts").c_str())) std::abort();
  return base;
}

// The scratch directory goes with the process.
struct Cleanup {
  std::string dir;
  ~Cleanup() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const Base& base() {
  static const Base b = make_base();
  static const Cleanup cleanup{b.dir};
  return b;
}

bool in_blob(const Base& b, uint64_t off, uint64_t width) {
  for (const auto& [begin, end] : b.blobs) {
    if (off < end && off + width > begin) return true;
  }
  return false;
}

std::vector<const OvraDbRuleSet*>* g_sets;
void collect(const char*, const void*, int, int, const OvraDbRuleSet* set) { g_sets->push_back(set); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Base& b = base();
  std::string file = b.bytes;
  for (size_t at = 0; at + 13 <= size && at < 13 * 64; at += 13) {
    uint32_t off;
    uint64_t value;
    std::memcpy(&off, data + at, 4);
    const uint8_t sel = data[at + 4];
    std::memcpy(&value, data + at + 5, 8);
    if (sel == 255) {
      if (off < file.size()) file.resize(off);
      continue;
    }
    const uint64_t width = sel % 3 == 0 ? 1 : sel % 3 == 1 ? 4 : 8;
    if (off + width > file.size() || in_blob(b, off, width)) continue;
    std::memcpy(&file[off], &value, width);
  }
  {
    std::ofstream out(opts_path::main_database(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  if (ovra_pd_database_init() == 1) {
    std::vector<const OvraDbRuleSet*> sets;
    g_sets = &sets;
    ovra_pd_database_func_foreach(collect);
    static const char* const kSubjects[] = {"tk1x(", "Atk3x", "abctk5x12", "", "/uploads/a.php"};
    for (const OvraDbRuleSet* set : sets) {
      for (const char* s : kSubjects) {
        ovra_free_func_params_new();
        ovra_add_func_param_new(s, std::strlen(s));
        ovra_add_func_param_new("r", 1);
        std::string subject = s;
        CheckResult r;
        ovra_pd_database_check(&r, set, subject.data(), subject.size(), 1, 0, 0);
        char info[3];
        ovra_pd_database_make_info(set, info);
      }
    }
    CheckResult r{};
    ovra_pd_database_check_rinit(&r, 0, 0, "", 0);
    ovra_pd_database_deinit();
  }
  return 0;
}
