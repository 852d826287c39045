// Loading of compiler-made databases through the real fixed paths in a
// temporary options directory: database mode, the choice between the two
// files, every refusal of a damaged file (each falling back to image mode with
// its status), stale rule set references, the exclude list.
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <sys/stat.h>

#include <pcre.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "runtime/checks/exclude_list.h"
#include "runtime/database/database.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/rebind.h"
#include "support/db_testing.h"
#include "support/options_dir.h"
#include "support/storage_images.h"

namespace {

using namespace db_testing;
using namespace db_layout;
using namespace test_support;
using checks::exclude_list_code;

const CompiledDb& example_db() {
  static const CompiledDb c = [] {
    GenOptions o;
    o.rules = 40;
    CompiledDb r = compile_yaml(generated_rules_yaml(o), {"/uploads/", "cache.php"});
    if (!r.error.empty()) std::abort();
    return r;
  }();
  return c;
}

ImageContent fallback_image() {
  ImageContent c;
  c.signs = 77;
  c.hooked = {{"eval", "c00"}};
  return c;
}

struct Visited {
  std::string name;
  int has_letter;
  int write_log;
  const OvraDbRuleSet* set;
};
std::vector<Visited>* g_visited;
void visit(const char* name, const void* value, int has_letter, int write_log, const OvraDbRuleSet* set) {
  EXPECT_EQ(value, nullptr);
  g_visited->push_back({name, has_letter, write_log, set});
}
std::vector<Visited> visit_all() {
  std::vector<Visited> v;
  g_visited = &v;
  EXPECT_EQ(ovra_pd_database_func_foreach(visit), 1);
  return v;
}

class DatabaseLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.make_lock_file();
    write_global_image(opts_.path(".rules"), fallback_image());
  }
  OptionsDir opts_;
};

TEST_F(DatabaseLoad, ValidDatabaseSelectsDatabaseMode) {
  write_bytes(opts_.path(".rules.v2"), example_db().bytes);
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(ovra_get_database_version(), 1);
  EXPECT_EQ(ovra_pd_database_status(), OVRA_DB_OK);
  EXPECT_STREQ(ovra_get_current_db_path(), opts_.path(".rules.v2").c_str());
  EXPECT_EQ(ovra_get_current_db_sig(), 1001);
  ASSERT_NE(ovra_get_global_data(), nullptr);
  EXPECT_EQ(slot_hooked_funcs(), nullptr);

  // Every generated function is enumerated once; fopen (the file-open rule
  // set) comes first; the write logger has no letter.
  const std::vector<Visited> v = visit_all();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.front().name, "fopen");
  std::set<std::string> names;
  for (const Visited& e : v) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    char info[3];
    ovra_pd_database_make_info(e.set, info);
    EXPECT_EQ(info[2], static_cast<char>(0x30 + 16 * e.write_log)) << e.name;
    if (e.name == "mysql_query") {
      EXPECT_EQ(e.has_letter, 0);
      EXPECT_EQ(e.write_log, 1);
      EXPECT_EQ(info[0], 0);
    } else {
      EXPECT_EQ(e.has_letter, 1);
      EXPECT_NE(info[0], 0);
    }
    EXPECT_EQ(ovra_pd_database_is_args_requirde(e.set), 0);
    EXPECT_EQ(ovra_pd_database_is_db_func(e.set), 0);
  }
  EXPECT_EQ(names.size(), 11u);  // ten hooked functions and the write logger
  EXPECT_EQ(ovra_pd_database_is_db_func(nullptr), 0);

  ovra_free_global_copy();
  EXPECT_EQ(ovra_pd_database_func_foreach(visit), 0);
  EXPECT_EQ(ovra_pd_database_ptr(96), nullptr);
}

TEST_F(DatabaseLoad, RuleSetKeptAcrossReloadIsRefused) {
  write_bytes(opts_.path(".rules.v2"), example_db().bytes);
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  std::vector<Visited> v = visit_all();
  const OvraDbRuleSet* mysql = nullptr;
  for (const Visited& e : v) {
    if (e.name == "mysql_query") mysql = e.set;
  }
  ASSERT_NE(mysql, nullptr);
  EXPECT_EQ(ovra_pd_database_is_write_log(mysql), 1);
  ovra_free_global_copy();
  // Nothing mapped: the kept reference is never followed.
  EXPECT_EQ(ovra_pd_database_is_write_log(mysql), 0);
  char info[3] = {1, 1, 1};
  ovra_pd_database_make_info(mysql, info);
  EXPECT_EQ(info[0], 0);
  EXPECT_EQ(info[1], '0');
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  // Addresses inside the mapping that are not rule sets answer nothing.
  const auto* inside = static_cast<const OvraDbRuleSet*>(ovra_pd_database_ptr(8));
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(db_checked_set(inside), nullptr);
  EXPECT_EQ(ovra_pd_database_is_write_log(inside), 0);
  EXPECT_EQ(ovra_pd_database_ptr(0), nullptr);
  EXPECT_EQ(ovra_pd_database_ptr(kNone), nullptr);
  EXPECT_EQ(ovra_pd_database_ptr(example_db().bytes.size()), nullptr);
}

// The two installed files: the signature-directory one wins ties and when
// newer; the main one only when newer.
TEST_F(DatabaseLoad, SelectionByModificationTime) {
  const std::string s = opts_.path("sigs/PA_RULES_VERSION/.rules.v2");
  const std::string m = opts_.path(".rules.v2");
  struct Case {
    time_t s_time, m_time;  // -1: file absent
    const std::string* expected;
  } cases[] = {{1000, 1000, &s}, {1001, 1000, &s}, {1000, 1001, &m}, {-1, 1000, &m}, {1000, -1, &s}};
  for (const Case& c : cases) {
    remove_file(s);
    remove_file(m);
    if (c.s_time >= 0) {
      write_bytes(s, example_db().bytes);
      set_mtime(s, c.s_time);
    }
    if (c.m_time >= 0) {
      write_bytes(m, example_db().bytes);
      set_mtime(m, c.m_time);
    }
    ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
    EXPECT_EQ(ovra_get_database_version(), 1);
    EXPECT_EQ(std::string(ovra_get_current_db_path()), *c.expected) << c.s_time << " " << c.m_time;
    ovra_free_global_copy();
  }
  // The chosen file is refused: image mode, although the other one is valid.
  write_bytes(s, std::string("not a database"));
  set_mtime(s, 2000);
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(ovra_get_database_version(), 0);
  EXPECT_EQ(ovra_pd_database_status(), OVRA_DB_BAD_HEADER);
  EXPECT_EQ(ovra_get_current_db_sig(), 77);
}

TEST_F(DatabaseLoad, ReplacedPathsAreUsed) {
  const std::string other = opts_.path("elsewhere.v2");
  write_bytes(other, example_db().bytes);
  ovra_pd_set_v2_database_paths(nullptr, other.c_str());
  EXPECT_EQ(ovra_pd_database_init(), 1);
  EXPECT_STREQ(ovra_get_current_db_path(), other.c_str());
  ovra_pd_database_deinit();
  ovra_pd_set_v2_database_paths(nullptr, opts_path::main_database());
}

// ---- damaged files ---------------------------------------------------------------------

struct Damage {
  const char* what;
  std::function<void(std::string&)> apply;
  int32_t status;
};

uint64_t subject_db_of_first_set(const std::string& b) {
  DbRuleSet rs{};
  std::memcpy(&rs, b.data() + first_set(b), sizeof rs);
  return rs.subject_db;
}
uint64_t first_confirm(const std::string& b) { return u64_at(b, header_of(b).confirm_table); }

std::vector<Damage> damages() {
  return {
      {"empty file", [](std::string& b) { b.clear(); }, OVRA_DB_CANNOT_OPEN},
      {"shorter than the header", [](std::string& b) { b.resize(90); }, OVRA_DB_BAD_HEADER},
      {"magic", [](std::string& b) { b[1] = 0x37; }, OVRA_DB_BAD_HEADER},
      {"version", [](std::string& b) { put_u64(b, 8, 1793); }, OVRA_DB_BAD_HEADER},
      {"W 0", [](std::string& b) { put_u32(b, 20, 0); }, OVRA_DB_BAD_WORDS},
      {"W 65", [](std::string& b) { put_u32(b, 20, 65); }, OVRA_DB_BAD_WORDS},
      {"W negative", [](std::string& b) { put_u32(b, 20, 0xFFFFFFFFu); }, OVRA_DB_BAD_WORDS},
      {"initial bits past the end", [](std::string& b) { put_u64(b, 32, b.size() - 8); }, OVRA_DB_BAD_REFERENCE},
      {"initial bits misaligned", [](std::string& b) { put_u64(b, 32, header_of(b).initial_bits + 1); },
       OVRA_DB_BAD_REFERENCE},
      {"initial bits none", [](std::string& b) { put_u64(b, 32, 0); }, OVRA_DB_BAD_REFERENCE},
      {"database list none", [](std::string& b) { put_u64(b, 56, kNone); }, OVRA_DB_BAD_REFERENCE},
      {"database list past the end", [](std::string& b) { put_u64(b, 56, b.size()); }, OVRA_DB_BAD_LIST},
      {"database list without its end",
       [](std::string& b) {
         // The last slot of the file is the list's none entry: it becomes a
         // valid database again, so the list runs off the end.
         put_u64(b, b.size() - 8, u64_at(b, header_of(b).databases));
       },
       OVRA_DB_BAD_LIST},
      {"database misaligned",
       [](std::string& b) { put_u64(b, header_of(b).databases, u64_at(b, header_of(b).databases) + 8); },
       OVRA_DB_BAD_HS_DATABASE},
      {"database reference past the end", [](std::string& b) { put_u64(b, header_of(b).databases, b.size() + 64); },
       OVRA_DB_BAD_HS_DATABASE},
      {"Hyperscan database magic",
       [](std::string& b) { b[u64_at(b, header_of(b).databases)] ^= 0x01; }, OVRA_DB_BAD_HS_DATABASE},
      {"Hyperscan version",
       [](std::string& b) { b[u64_at(b, header_of(b).databases) + 4] ^= 0x01; }, OVRA_DB_BAD_HS_DATABASE},
      {"Hyperscan length past the end",
       [](std::string& b) { put_u32(b, u64_at(b, header_of(b).databases) + 8, 0x7FFFFFFF); },
       OVRA_DB_BAD_HS_DATABASE},
      {"Hyperscan platform",
       [](std::string& b) { b[u64_at(b, header_of(b).databases) + 16] ^= 0xFF; }, OVRA_DB_NO_SCRATCH},
      {"serialized instead of in-memory database",
       [](std::string& b) {
         const uint64_t at = subject_db_of_first_set(b);
         const auto* db = reinterpret_cast<const hs_database_t*>(b.data() + at);
         char* ser = nullptr;
         size_t n = 0;
         size_t size = 0;
         ASSERT_EQ(hs_database_size(db, &size), HS_SUCCESS);
         ASSERT_EQ(hs_serialize_database(db, &ser, &n), HS_SUCCESS);
         ASSERT_LE(n, size);
         std::memcpy(&b[at], ser, n);
         std::free(ser);
       },
       OVRA_DB_NO_SCRATCH},
      {"exclude database not in the list", [](std::string& b) { put_u64(b, 64, header_of(b).initial_bits); },
       OVRA_DB_BAD_REFERENCE},
      {"rule set past the end", [](std::string& b) { put_u64(b, 96, b.size() - 16); }, OVRA_DB_BAD_RULE_SET},
      {"rule set misaligned", [](std::string& b) { put_u64(b, 96, first_set(b) + 4); }, OVRA_DB_BAD_RULE_SET},
      {"rule set name past the end", [](std::string& b) { put_u64(b, first_set(b), b.size()); }, OVRA_DB_BAD_TEXT},
      {"rule set name without NUL before the end",
       [](std::string& b) {
         put_u64(b, first_set(b), b.size());
         b.append(10, 'A');
       },
       OVRA_DB_BAD_TEXT},
      {"rule set name longer than a text may be",
       [](std::string& b) {
         put_u64(b, first_set(b), b.size());
         b.append(5000, 'A');
         b.push_back('\0');
       },
       OVRA_DB_BAD_TEXT},
      {"rule set database unknown",
       [](std::string& b) { put_u64(b, first_set(b) + 24, subject_db_of_first_set(b) + 64); },
       OVRA_DB_BAD_REFERENCE},
      {"rule misaligned",
       [](std::string& b) {
         const uint64_t set = first_set(b);
         put_u64(b, set + 72, first_rule(b, set) + 1);
       },
       OVRA_DB_BAD_RULE},
      {"rule past the end",
       [](std::string& b) { put_u64(b, first_set(b) + 72, b.size() - 16); }, OVRA_DB_BAD_RULE},
      {"rule group misaligned",
       [](std::string& b) {
         const uint64_t r = first_rule(b, first_set(b));
         put_u64(b, r + 16, u64_at(b, r + 16) + 1);
       },
       OVRA_DB_BAD_RULE},
      {"rule description past the end",
       [](std::string& b) { put_u64(b, first_rule(b, first_set(b)) + 24, b.size() + 1); }, OVRA_DB_BAD_TEXT},
      {"confirmation bit at 64 x W",
       [](std::string& b) { put_u32(b, first_confirm(b), 64u * header_of(b).words); }, OVRA_DB_BAD_BIT},
      {"confirmation table past the end", [](std::string& b) { put_u64(b, 48, b.size() - 4); }, OVRA_DB_BAD_LIST},
      {"confirmation PCRE block in the other byte order",
       [](std::string& b) {
         const uint64_t code = first_confirm(b) + sizeof(DbConfirm);
         std::reverse(b.begin() + static_cast<long>(code), b.begin() + static_cast<long>(code) + 4);
       },
       OVRA_DB_BAD_EXPRESSION},
      {"confirmation PCRE block bound to other tables",
       [](std::string& b) {
         // The tables pointer of a compiled block: found as the loader finds it.
         const uint64_t code = first_confirm(b) + sizeof(DbConfirm);
         bool changed = false;
         for (uint64_t at = code + 40; at + 8 <= code + 64; at += 8) {
           // The block header ends with the tables pointer and a null pad.
           if (u64_at(b, at) == 0 && !changed) {
             put_u64(b, at, 0x1000);
             changed = !expression_is_bound(b.data() + code);
             if (!changed) put_u64(b, at, 0);
           }
         }
         ASSERT_TRUE(changed);
       },
       OVRA_DB_BAD_EXPRESSION},
      {"confirmation PCRE size past the end",
       [](std::string& b) { put_u32(b, first_confirm(b) + sizeof(DbConfirm) + 4, 0x7FFFFFF0); },
       OVRA_DB_BAD_EXPRESSION},
      {"confirmation study data past the end",
       [](std::string& b) { put_u64(b, first_confirm(b) + 8, b.size() - 8); }, OVRA_DB_BAD_EXPRESSION},
  };
}

TEST_F(DatabaseLoad, DamagedFilesFallBackToImageMode) {
  const CompiledDb& c = example_db();
  ASSERT_GT(header_of(c.bytes).confirm_table, 0u);
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.what);
    std::string bytes = c.bytes;
    d.apply(bytes);
    write_bytes(opts_.path(".rules.v2"), bytes);
    ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
    EXPECT_EQ(ovra_pd_database_status(), d.status);
    EXPECT_EQ(ovra_get_database_version(), 0);
    EXPECT_EQ(ovra_get_current_db_sig(), 77);
    EXPECT_EQ(ovra_pd_database_func_foreach(visit), 0);
    ovra_free_global_copy();
  }
  // The undamaged file still loads after all of them.
  write_bytes(opts_.path(".rules.v2"), c.bytes);
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(ovra_get_database_version(), 1);
}

// A record referenced many times is checked once: a file whose function list
// names the same rule set in every slot loads in bounded time.
TEST_F(DatabaseLoad, SharedRecordsAreCheckedOnce) {
  std::string b = example_db().bytes;
  const uint64_t set = first_set(b);
  const uint64_t rule = first_rule(b, set);
  // A copy of the first rule set whose rule list names one rule 200,000 times.
  const size_t repeats = 200000;
  while (b.size() % 64) b.push_back('\0');
  const uint64_t copy = b.size();
  b.append(b.substr(set, sizeof(DbRuleSet)));
  b.append(8, '\0');  // no suppression entries
  for (size_t i = 0; i < repeats; ++i) b.append(reinterpret_cast<const char*>(&rule), 8);
  b.append(8, '\0');
  put_u64(b, 96, copy);
  write_bytes(opts_.path(".rules.v2"), b);
  ASSERT_EQ(ovra_pd_database_init(), 1);
  EXPECT_NE(db_checked_set(ovra_pd_database_ptr(copy)), nullptr);
  ovra_pd_database_deinit();
}

// A file shorter than what was mapped would fault on first use; the loader
// compares the size it mapped with the file after its checks. Shown here by
// the check itself: a file that is cut is refused at its next load.
TEST_F(DatabaseLoad, TruncatedFileIsRefused) {
  std::string b = example_db().bytes;
  b.resize(b.size() / 2);
  write_bytes(opts_.path(".rules.v2"), b);
  EXPECT_EQ(ovra_pd_database_init(), 0);
  EXPECT_NE(ovra_pd_database_status(), OVRA_DB_OK);
}

// ---- exclude list ------------------------------------------------------------------------

TEST_F(DatabaseLoad, ExcludeListLoadsWhenNewer) {
  const std::string path = opts_.path("pd-combined-compiled");
  ovra_free_exclude_list();
  ovra_set_exclude_list_opt(1);
  write_bytes(path, example_db().exclude);
  set_mtime(path, 5000);
  ovra_load_exclude_list(nullptr);
  const void* first = exclude_list_code();
  ASSERT_NE(first, nullptr);
  // The expression is the exclude-files list as path suffixes.
  const char* hit = "/var/www/site/cache.php";
  const char* miss = "/var/www/site/index.php";
  int ov[30];
  EXPECT_GE(pcre_exec(static_cast<const pcre*>(first), nullptr, hit, static_cast<int>(strlen(hit)), 0, 0, ov, 30), 0);
  EXPECT_LT(pcre_exec(static_cast<const pcre*>(first), nullptr, miss, static_cast<int>(strlen(miss)), 0, 0, ov, 30), 0);

  // Rewritten with the same time: not loaded again (the old content stays).
  write_bytes(path, std::string("garbage garbage garbage garbage garbage garbage garbage garbage garbage"));
  set_mtime(path, 5000);
  ovra_load_exclude_list("/");
  EXPECT_EQ(exclude_list_code(), first);
  // Newer and not an expression, or empty, or cut short: refused, and the
  // content in force stays (a bad update never drops the list).
  set_mtime(path, 5001);
  ovra_load_exclude_list("/");
  EXPECT_EQ(exclude_list_code(), first);
  write_bytes(path, example_db().exclude.substr(0, example_db().exclude.size() / 2));
  set_mtime(path, 5001, 500);
  ovra_load_exclude_list("/");
  EXPECT_EQ(exclude_list_code(), first);
  write_bytes(path, std::string());
  set_mtime(path, 5001, 900);
  ovra_load_exclude_list("/");
  EXPECT_EQ(exclude_list_code(), first);
  // Newer and valid again; the option switches it off and on.
  write_bytes(path, example_db().exclude);
  set_mtime(path, 5002);
  ovra_load_exclude_list("/");
  EXPECT_NE(exclude_list_code(), nullptr);
  ovra_set_exclude_list_opt(0);
  EXPECT_EQ(exclude_list_code(), nullptr);
  ovra_set_exclude_list_opt(1);
  // Freed: the recorded time stays, so the unchanged file is not loaded again.
  ovra_free_exclude_list();
  ovra_load_exclude_list("/");
  EXPECT_EQ(exclude_list_code(), nullptr);
  // A tiny file is refused without reading past it.
  write_bytes(path, std::string("ab"));
  set_mtime(path, 5003);
  ovra_load_exclude_list("/");
  EXPECT_EQ(exclude_list_code(), nullptr);
}

TEST(TimespecCompare, OrdersSecondsThenNanoseconds) {
  EXPECT_EQ(ovra_compare_timespec_queue(2, 0, 1, 999), 1);
  EXPECT_EQ(ovra_compare_timespec_queue(1, 5, 1, 6), -1);
  EXPECT_EQ(ovra_compare_timespec_queue(1, 6, 1, 6), 0);
  EXPECT_EQ(ovra_compare_timespec_queue(0, 9, 1, 0), -1);
}

}  // namespace
