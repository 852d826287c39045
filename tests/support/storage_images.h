// Installed files written the way the tool writes them, with the real image
// writer (a sizing pass, two identical builds in fresh zero-filled regions,
// brp_dump_area, then brp_create_mmap_dump for a dump):
//   - a storage image whose root record holds the tables described by an
//     ImageContent (maps, sets, rules with compiled expressions, fp lists);
//   - a script list (region StrMap: script name -> base name text) and
//     per-script rule files, as mksbins writes them.
// root_mismatch() checks a loaded root record against its ImageContent.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "allocator/region_info.h"
#include "allocator/region.h"
#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "layout/global_data.h"
#include "layout/lists.h"
#include "layout/rule.h"
#include "runtime/include/ovra_ext.h"
#include "support/expressions.h"

namespace test_support {

// ---- image contents -----------------------------------------------------------------------

// A matcher of a rule (check_buf, file_op_name, file_op_content, script_ext).
// Its pattern is compiled and stored for every kind, so that a test can tell
// which ones the loader re-binds.
struct MatcherContent {
  int32_t kind = kMatchNone;
  std::string pattern;
};

struct RuleContent {
  int64_t id = 0;
  std::string pattern;  // own expression; "" for none
  std::string sample;   // a subject the own expression matches
  MatcherContent matchers[3];
  MatcherContent script_ext;
  std::vector<std::string> fp;  // patterns of the rule's own fp list (one list)
  std::string description;
};

struct RceContent {
  std::string pattern;
  int32_t status = kRceCompiled;
};

struct ImageContent {
  int64_t signs = 0;
  std::vector<std::pair<std::string, std::string>> hooked;  // function -> 3-letter code
  std::vector<std::string> black_urls;
  std::vector<std::string> writeloggers;
  std::vector<std::string> exclude_files;
  std::vector<RceContent> rce;
  std::vector<RuleContent> rules;
  std::vector<std::vector<std::string>> fp_lists;  // root fp_index, one list per file name
  const unsigned char* tables = nullptr;           // compile everything with these tables
  bool study = true;
};

// Compiles each distinct expression once, so that both builds of an image
// store byte-identical blocks.
class ExprCache {
 public:
  const Compiled& get(const std::string& pattern, const unsigned char* tables, bool study) {
    auto key = std::make_pair(pattern, std::make_pair(static_cast<const void*>(tables), study));
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(key, compile(pattern, tables, study)).first;
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::pair<const void*, bool>>, Compiled> cache_;
};

template <class T>
T* region_new(Region* r) {
  void* p = brp_calloc(r, 1, static_cast<int32_t>(sizeof(T)));
  if (p == nullptr) std::abort();
  return static_cast<T*>(p);
}

inline char* region_text(Region* r, const std::string& text) {
  char* p = brp_strdup(r, text.c_str());
  if (p == nullptr) std::abort();
  return p;
}

inline void* region_bytes(Region* r, const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return nullptr;
  void* p = brp_dup(r, bytes.data(), bytes.size());
  if (p == nullptr) std::abort();
  return p;
}

inline void set_root(Region* r, void* root) {
  if (brp_make_pointers_table(r, 1) != 0) std::abort();
  brp_set_pointer_to_number(r, 0, root);
}

// Stores an expression into the code/size/study/size fields of a record.
struct StoredExpr {
  void* code = nullptr;
  uint64_t code_size = 0;
  void* study = nullptr;
  uint64_t study_size = 0;
};

inline StoredExpr store_expr(Region* r, ExprCache& cache, const std::string& pattern,
                             const unsigned char* tables, bool study) {
  StoredExpr e;
  if (pattern.empty()) return e;
  const Compiled& c = cache.get(pattern, tables, study);
  e.code = region_bytes(r, c.code);
  e.code_size = c.code.size();
  e.study = region_bytes(r, c.study);
  e.study_size = c.study.size();
  return e;
}

// A false-positive pattern record: a Rule with only the expression fields set.
inline Rule* build_fp_list(Region* r, ExprCache& cache, const std::vector<std::string>& patterns,
                           const ImageContent& content) {
  Rule* head = nullptr;
  // Most recent first, as the fp reader links them.
  for (const std::string& p : patterns) {
    Rule* fp = region_new<Rule>(r);
    fp->pattern = region_text(r, p);
    fp->status = 1;
    const StoredExpr e = store_expr(r, cache, p, content.tables, content.study);
    fp->code = e.code;
    fp->code_size = e.code_size;
    fp->study = e.study;
    fp->study_size = e.study_size;
    fp->next = head;
    head = fp;
  }
  return head;
}

inline void build_fp_index(Region* r, ExprCache& cache, FpIndex* index,
                           const std::vector<std::vector<std::string>>& lists,
                           const ImageContent& content) {
  if (lists.empty()) return;
  const int32_t n = static_cast<int32_t>(lists.size());
  ovra_initialize_rev_ordered_set(&index->keys, n, r);
  for (int32_t i = 0; i < n; ++i) {
    const std::string key = "file-" + std::to_string(i) + ".php";
    ovra_rev_ordered_set_insert(&index->keys, key.c_str(), static_cast<uint32_t>(key.size()));
  }
  RuleLink* links = static_cast<RuleLink*>(brp_calloc(r, n, 8));
  if (links == nullptr) std::abort();
  for (int32_t i = 0; i < n; ++i) links[i].rule = build_fp_list(r, cache, lists[i], content);
  index->lists = links;
  index->count = n;
}

inline void fill_matcher(Region* r, ExprCache& cache, RuleRe* m, const MatcherContent& ms,
                         const ImageContent& content) {
  if (ms.kind == kMatchNone) return;
  m->kind = ms.kind;
  m->len = static_cast<int32_t>(ms.pattern.size());
  m->text = region_text(r, ms.pattern);
  m->status = 1;
  const StoredExpr e = store_expr(r, cache, ms.pattern, content.tables, content.study);
  m->code = e.code;
  m->code_size = e.code_size;
  m->study = e.study;
  m->study_size = e.study_size;
}

// Region copies of `rules`, linked in order. Returns the first, or null.
inline Rule* build_rules(Region* r, ExprCache& cache, const std::vector<RuleContent>& rules,
                         const ImageContent& content) {
  Rule* first = nullptr;
  Rule* last = nullptr;
  for (const RuleContent& rs : rules) {
    Rule* rule = region_new<Rule>(r);
    rule->id = rs.id;
    if (!rs.description.empty()) rule->description = region_text(r, rs.description);
    if (!rs.pattern.empty()) {
      rule->pattern = region_text(r, rs.pattern);
      rule->status = 1;
      const StoredExpr e = store_expr(r, cache, rs.pattern, content.tables, content.study);
      rule->code = e.code;
      rule->code_size = e.code_size;
      rule->study = e.study;
      rule->study_size = e.study_size;
    }
    fill_matcher(r, cache, &rule->check_buf, rs.matchers[0], content);
    fill_matcher(r, cache, &rule->file_op_name, rs.matchers[1], content);
    fill_matcher(r, cache, &rule->file_op_content, rs.matchers[2], content);
    if (rs.script_ext.kind != kMatchNone) {
      rule->script_ext_kind = rs.script_ext.kind;
      rule->script_ext = region_text(r, rs.script_ext.pattern);
      rule->script_ext_len = rs.script_ext.pattern.size();
      rule->script_ext_status = 1;
      const StoredExpr e = store_expr(r, cache, rs.script_ext.pattern, content.tables, content.study);
      rule->script_ext_code = e.code;
      rule->script_ext_code_size = e.code_size;
      rule->script_ext_study = e.study;
      rule->script_ext_study_size = e.study_size;
    }
    rule->action = kActionBlock;
    if (!rs.fp.empty()) build_fp_index(r, cache, &rule->fp, {rs.fp}, content);
    if (last != nullptr) {
      last->next = rule;
    } else {
      first = rule;
    }
    last = rule;
  }
  return first;
}

// Builds the root record of `content` in `r` (as its first chunk, like the build
// command) and makes it pointer number 0.
inline void build_global(Region* r, ExprCache& cache, const ImageContent& content) {
  GlobalData* g = region_new<GlobalData>(r);
  const int32_t one = 1;
  for (const auto& [name, code] : content.hooked) {
    if (brp_map_set_(&g->hooked_funcs, name.c_str(), code.c_str(), kHookCodeSize, r) != 0) {
      std::abort();
    }
  }
  for (const std::string& url : content.black_urls) {
    if (brp_map_set_(&g->black_urls, url.c_str(), &one, 4, r) != 0) std::abort();
  }
  for (const std::string& name : content.writeloggers) {
    if (brp_map_set_(&g->writeloggers, name.c_str(), &one, 4, r) != 0) std::abort();
  }
  if (!content.exclude_files.empty()) {
    ovra_initialize_rev_ordered_set(&g->exclude_files,
                                    static_cast<int32_t>(content.exclude_files.size()), r);
    for (const std::string& f : content.exclude_files) {
      ovra_rev_ordered_set_insert(&g->exclude_files, f.c_str(), static_cast<uint32_t>(f.size()));
    }
  }
  RcePattern* last = nullptr;
  for (const RceContent& rs : content.rce) {
    RcePattern* p = region_new<RcePattern>(r);
    p->pattern = region_text(r, rs.pattern);
    const StoredExpr e = store_expr(r, cache, rs.pattern, content.tables, content.study);
    p->code = e.code;
    p->code_size = e.code_size;
    p->study = e.study;
    p->study_size = e.study_size;
    p->status = rs.status;
    if (last != nullptr) {
      last->next = p;
    } else {
      g->rce_patterns = p;
    }
    last = p;
  }
  g->rules = build_rules(r, cache, content.rules, content);
  build_fp_index(r, cache, &g->fp_index, content.fp_lists, content);
  g->signs = content.signs;
  set_root(r, g);
}

// ---- the image writer -----------------------------------------------------------------------

// Fills a region and makes its pointer number 0 (or leaves it unset).
using Builder = std::function<void(Region*)>;

// Writes the image that `build` makes to `path` the way the tool does: a
// sizing pass in an arena of `arena_size` bytes, two builds in zero-filled
// regions of the measured size plus a tenth, brp_dump_area.
inline void write_image(const std::string& path, const Builder& build,
                        size_t arena_size = size_t{16} << 20) {
  Region* arena = ovra_sizing_arena_new(arena_size);
  build(arena);
  const uint64_t s = brp_summary_allocation_size(arena);
  std::free(arena);
  const uint64_t size = s + s / 10;
  void* a = std::calloc(1, size);
  void* b = std::calloc(1, size);
  if (a == nullptr || b == nullptr) std::abort();
  if (brp_malloc_init2(a, size) != 0 || brp_malloc_init2(b, size) != 0) std::abort();
  build(a);
  build(b);
  if (brp_dump_area(a, b, path.c_str(), kImageKey) != 0) std::abort();
  std::free(a);
  std::free(b);
}

inline void write_global_image(const std::string& path, const ImageContent& content,
                               size_t arena_size = size_t{16} << 20) {
  ExprCache cache;
  write_image(path, [&](Region* r) { build_global(r, cache, content); }, arena_size);
}

// A valid image whose pointers table has no entry 0 set.
inline void write_rootless_image(const std::string& path) {
  write_image(path, [](Region* r) {
    if (brp_strdup(r, "no root here") == nullptr) std::abort();
    if (brp_make_pointers_table(r, 1) != 0) std::abort();
  });
}

// The mmap dump of the ".rules" file at `source`, installed at `target` as the
// tool does it: written under a temporary name and renamed over the target.
// (A dump rewritten in place would show through the untouched pages of a
// private mapping that a process already holds.)
inline void write_dump(const std::string& source, const std::string& target) {
  const std::string tmp = target + ".tmp";
  ::unlink(tmp.c_str());
  if (brp_create_mmap_dump(source.c_str(), tmp.c_str()) != 0) std::abort();
  if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
}

// The mapping address and image length recorded in a dump file.
inline MmapDumpHeader read_dump_header(const std::string& path) {
  MmapDumpHeader h{};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&h), sizeof h);
  return h;
}

// Writes dumps so that each records its own mapping address. A dump is made in
// a mapping at an address the system chooses, which is free again once it is
// written, so dumps written one after the other tend to record the same
// address, and only one of them could be mapped at a time. This keeps each
// recorded range occupied (an inaccessible reservation) until release(),
// which must come before the dumps are loaded.
class DumpWriter {
 public:
  DumpWriter() = default;
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;
  ~DumpWriter() { release(); }
  void release() {
    for (const auto& [p, len] : held_) ::munmap(p, len);
    held_.clear();
  }
  void write(const std::string& source, const std::string& target) {
    write_dump(source, target);
    MmapDumpHeader h = read_dump_header(target);
    const size_t len = static_cast<size_t>(h.header_size + h.image_length);
    void* p = ::mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(h.mapping_address)), len,
                     PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED) held_.emplace_back(p, len);
  }

 private:
  std::vector<std::pair<void*, size_t>> held_;
};

// True when `p` lies inside the image of the dump whose header is `h`.
inline bool inside_dump_image(const void* p, const MmapDumpHeader& h) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t start = static_cast<uintptr_t>(h.mapping_address) + sizeof h;
  return a >= start && a < start + h.image_length;
}

// ---- per-script files (as mksbins writes them) -------------------------------------------

// "autorules." + SHA-256 hex of the script name with its NUL.
inline std::string script_base_name(const std::string& script) {
  char hex[64];
  ovra_make_sha256_ex(script.c_str(), script.size() + 1, hex);
  return "autorules." + std::string(hex, 64);
}

// The script list image: a region StrMap header as pointer number 0, mapping
// each script to the address of its base name text (kept in `tmp`, as the
// tool does).
inline void write_script_list(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& entries) {
  write_image(path, [&](Region* r) {
    StrMap* header = static_cast<StrMap*>(brp_calloc(r, 1, 32));
    if (header == nullptr) std::abort();
    for (const auto& [script, base] : entries) {
      char* copy = region_text(r, base);
      header->tmp.ptr = copy;
      if (brp_map_set_(header, script.c_str(), &header->tmp, 8, r) != 0) std::abort();
    }
    set_root(r, header);
  });
}

// A per-script rule file: pointer number 0 is the first of `rules`.
inline void write_rule_file(const std::string& path, const std::vector<RuleContent>& rules,
                            const unsigned char* tables = nullptr) {
  ExprCache cache;
  ImageContent content;
  content.tables = tables;
  write_image(path, [&](Region* r) { set_root(r, build_rules(r, cache, rules, content)); });
}

// ---- checking a loaded root record ------------------------------------------------------------

inline std::string text_or_null(const char* p) { return p != nullptr ? p : "(null)"; }

// Returns "" when `g` holds exactly the tables of `content`, else what differs
// first. Every stored expression must still run on its sample.
inline std::string root_mismatch(const GlobalData* g, const ImageContent& content) {
  if (g == nullptr) return "no root record";
  if (g->signs != content.signs) return "signs " + std::to_string(g->signs);
  StrMap m;
  std::memcpy(&m, &g->hooked_funcs, sizeof m);
  if (m.nnodes != content.hooked.size()) return "hooked_funcs size " + std::to_string(m.nnodes);
  for (const auto& [name, code] : content.hooked) {
    const void* v = brp_map_get_(&m, name.c_str(), nullptr);
    if (v == nullptr || std::memcmp(v, code.c_str(), kHookCodeSize) != 0) return "hooked " + name;
  }
  const std::pair<const StrMap*, const std::vector<std::string>*> sets[] = {
      {&g->black_urls, &content.black_urls}, {&g->writeloggers, &content.writeloggers}};
  for (const auto& [map, names] : sets) {
    std::memcpy(&m, map, sizeof m);
    if (m.nnodes != names->size()) return "map size " + std::to_string(m.nnodes);
    for (const std::string& name : *names) {
      const void* v = brp_map_get_(&m, name.c_str(), nullptr);
      int32_t value = 0;
      if (v != nullptr) std::memcpy(&value, v, 4);
      if (value != 1) return "map entry " + name;
    }
  }
  RevOrderedSet ex;
  std::memcpy(&ex, &g->exclude_files, sizeof ex);
  if (ex.count != content.exclude_files.size()) return "exclude_files size";
  for (const std::string& f : content.exclude_files) {
    if (ovra_rev_ordered_find(&ex, f.c_str(), static_cast<uint32_t>(f.size())) < 0) {
      return "exclude " + f;
    }
  }
  const RcePattern* p = g->rce_patterns;
  for (const RceContent& rs : content.rce) {
    if (p == nullptr || text_or_null(p->pattern) != rs.pattern || p->status != rs.status) {
      return "rce " + rs.pattern;
    }
    p = p->next;
  }
  if (p != nullptr) return "rce list too long";
  const Rule* r = g->rules;
  for (const RuleContent& rs : content.rules) {
    if (r == nullptr || r->id != rs.id) return "rule " + std::to_string(rs.id);
    if (!rs.pattern.empty() && (text_or_null(r->pattern) != rs.pattern ||
                                exec_stored(r->code, r->code_size, rs.sample.c_str()) < 1)) {
      return "rule expression " + std::to_string(rs.id);
    }
    r = r->next;
  }
  if (r != nullptr) return "rule list too long";
  if (g->fp_index.count != static_cast<int32_t>(content.fp_lists.size())) return "fp_index count";
  for (size_t i = 0; i < content.fp_lists.size(); ++i) {
    size_t n = 0;
    for (const Rule* fp = g->fp_index.lists[i].rule; fp != nullptr; fp = fp->next) ++n;
    if (n != content.fp_lists[i].size()) return "fp list " + std::to_string(i);
  }
  return "";
}

// A small image with something in every slot that the loader publishes.
inline ImageContent small_image(int64_t signs) {
  ImageContent s;
  s.signs = signs;
  s.hooked = {{"eval", "Ed0"}, {"system", "Sd4"}, {"fopen", "Fs1"}};
  s.black_urls = {"evil.example", "bad.example/path"};
  s.writeloggers = {"error_log", "file_put_contents"};
  s.exclude_files = {"/vendor/autoload.php", "cache.php"};
  s.rce = {{"base64_decode\\(", kRceCompiled}, {"assert\\s*\\(", kRceCompiled}};
  RuleContent a;
  a.id = 101;
  a.pattern = "^union\\s+select";
  a.sample = "union select";
  a.matchers[0] = {kMatchRegex, "passwd"};
  a.fp = {"^/admin/", "^/wp-cron"};
  RuleContent b;
  b.id = 102;
  b.pattern = "^\\.\\./";
  b.sample = "../etc";
  s.rules = {a, b};
  s.fp_lists = {{"^safe[0-9]+"}, {"^ok", "^fine"}};
  return s;
}

}  // namespace test_support
