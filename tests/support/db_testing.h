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
#include "layout/database.h"
#include "make-database/db_compile.h"
#include "make-storage/root.h"
#include "support/db_gen.h"
#include "support/scratch.h"

namespace db_testing {

// Compiles `yaml` (and an optional exclude-files list) as make-database does,
// in a scratch directory.
inline CompiledDb compile_yaml(const std::string& yaml, const std::vector<std::string>& exclude = {}) {
  test_support::TempDir dir("dbsrc");
  return compile_sources_in(dir.path().string(), yaml, exclude);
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
