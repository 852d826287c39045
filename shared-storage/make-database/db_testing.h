// Test support for the database compiler and the database loader: an
// in-process compilation of rule
// sources into ".rules.v2" bytes (the same readers and writer as the
// make-database program), and readers of the written layout so that a test can
// find and damage one field. Test-only and header-only.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "make-database/db_compile.h"
#include "make-database/db_gen.h"
#include "make-storage/root.h"
#include "runtime/database/layout.h"
#include "testing/test_support.h"

namespace db_testing {

// ---- in-process compilation ------------------------------------------------------------

struct CompiledDb {
  std::string bytes;
  std::string error;
  std::vector<SkippedRule> skipped;
  size_t rules = 0;
  std::string exclude;  // bytes of "pd-combined-compiled"
};

// Compiles `yaml` (and an optional exclude-files list) as make-database does,
// in a scratch directory that is the current directory meanwhile.
inline CompiledDb compile_yaml(const std::string& yaml, const std::vector<std::string>& exclude = {}) {
  test_support::TempDir dir("dbsrc");
  test_support::CurrentDir cwd(dir.path());
  dir.write("rules.yaml", yaml);
  std::string list;
  for (const std::string& line : exclude) list += line + "\n";
  if (!exclude.empty()) dir.write("exclude_files_list", list);
  Region* region = ovra_sizing_arena_new(0x4000000);
  GlobalData* root = build_storage(region);
  CompiledDb out;
  if (root == nullptr) {
    out.error = "no root";
    std::free(region);
    return out;
  }
  const DbPlan plan = plan_database(root, region, read_lines("exclude_files_list"));
  DbBytes db = write_database(plan);
  out.bytes = std::move(db.bytes);
  out.error = db.error;
  out.skipped = plan.skipped;
  out.rules = plan.rules.size();
  out.exclude = compile_exclude_list(plan.exclude_suffixes).bytes;
  std::free(region);
  return out;
}

// ---- reading and damaging a written file --------------------------------------------------

inline uint64_t u64_at(const std::string& b, uint64_t off) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
inline void put_u64(std::string& b, uint64_t off, uint64_t v) { std::memcpy(&b[off], &v, sizeof v); }
inline void put_u32(std::string& b, uint64_t off, uint32_t v) { std::memcpy(&b[off], &v, sizeof v); }

inline db_layout::DbHeader header_of(const std::string& b) {
  db_layout::DbHeader h{};
  std::memcpy(&h, b.data(), sizeof h);
  return h;
}
// Offset of the first function rule set (0 when none).
inline uint64_t first_set(const std::string& b) { return u64_at(b, sizeof(db_layout::DbHeader)); }
// Offset of the first rule record of the rule set at `set`.
inline uint64_t first_rule(const std::string& b, uint64_t set) {
  uint64_t at = set + sizeof(db_layout::DbRuleSet);
  while (!db_layout::is_none(u64_at(b, at))) at += 8;
  return u64_at(b, at + 8);
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace db_testing
