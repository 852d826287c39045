// The database compiler: which rules it carries and which it reports, how the
// make-database program installs its files (temporary name, mode 0644, the
// old file untouched on failure) and its numbered messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>

#include "layout/database.h"
#include "runtime/database/database.h"
#include "support/db_testing.h"

namespace {

using namespace db_testing;

// Builds sources that hold exactly one rule, id 7 in group 1, one of the enabled groups.
// `detection` brings its own YAML quotes. `extra` goes in after the last field, so it must be
// whole lines, indented by six spaces and ended by a line break, to count as further fields of the
// same rule.
std::string one_rule(const std::string& extra, const std::string& detection = "'s:tk'") {
  GenOptions none;
  // With no rules the generator still writes the functions, the groups and a closing "rules:" key,
  // so a list item appended to its text becomes the first rule.
  none.rules = 0;
  return generated_rules_yaml(none) + "  - rule:\n      id: 7\n      description: d\n      detection: " + detection +
         "\n      level: 1\n      group_id: 1\n      action: BLOCK\n" + extra;
}

TEST(DatabaseCompiler, ReportsWhatADatabaseCannotCarry) {
  struct Case {
    const char* what;
    std::string yaml;
    const char* reason;  // "" when the rule is carried
  } cases[] = {
      {"literal prefix", one_rule(""), ""},
      {"first character", one_rule("", "'c:Z'"), ""},
      {"regular expression", one_rule("", "'r:[\\s\\S]*?tk\\('"), ""},
      {"funcname", one_rule("      funcname: eval\n"), ""},
      {"check_fp off", one_rule("      check_fp: no\n"), ""},
      {"check_block", one_rule("      check_block: yes\n"), "check_block"},
      {"check_block_excl", one_rule("      check_block_excl: yes\n"), "check_block"},
      {"check_mail", one_rule("      check_mail: 1\n"), "check_mail"},
      {"script_ext", one_rule("      script_ext: 's:.php'\n"), "script extension"},
      {"check_ext", one_rule("      check_ext: .php\n"), "parameter extension"},
      {"check_buf", one_rule("      check_buf: 's:/etc/'\n"), "check_buf"},
      {"file_op_name", one_rule("      file_op_name: 's:/var/www/'\n"), "file operation"},
      {"file_op_content", one_rule("      file_op_content: 'r:<\\?php'\n"), "file operation"},
      {"target", one_rule("      target: fpa_negative\n"), "target"},
      {"request start", one_rule("      target: before_execution_negative\n"), "target"},
      {"callout", one_rule("", "'r:(?C1)tk'"), "Hyperscan cannot prefilter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CompiledDb db = compile_yaml(c.yaml);
    // Leaving a rule out is no compile error: even when the only rule is skipped, a complete file
    // has to come out.
    ASSERT_EQ(db.error, "");
    if (*c.reason == '\0') {
      EXPECT_TRUE(db.skipped.empty());
      EXPECT_EQ(db.rules, 1u);
    } else {
      // ASSERT rather than EXPECT, because element 0 is read next and must exist.
      ASSERT_EQ(db.skipped.size(), 1u);
      EXPECT_EQ(db.skipped[0].id, 7);
      // The table holds only a fragment of each reason, hence the substring search; on failure the
      // full text is printed.
      EXPECT_NE(db.skipped[0].reason.find(c.reason), std::string::npos) << db.skipped[0].reason;
      EXPECT_EQ(db.rules, 0u);
    }
    // Whatever was left out, the file is one the loader accepts.
    DbIndex index;
    // The bytes move to a 64-byte aligned buffer, since a std::string promises no such alignment
    // and the file places its databases at offsets that are multiples of 64.
    std::string aligned = db.bytes;
    // aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded up:
    // 100 bytes give (100 + 63) / 64 * 64 = 128.
    void* mem = std::aligned_alloc(64, (aligned.size() + 63) / 64 * 64);
    std::memcpy(mem, aligned.data(), aligned.size());
    // The validator gets the true length, not the rounded one, so the padding behind the copy is
    // not taken for part of the file.
    EXPECT_EQ(ovra_internal::db_validate(static_cast<const unsigned char*>(mem), aligned.size(), &index), OVRA_DB_OK);
    std::free(mem);
  }
}

// Rules 8 and 9 differ only in "check_fp: no". The global list therefore costs rule 8 its place,
// while rule 9, which opts out of such lists, is still carried.
TEST(DatabaseCompiler, RulesOfFalsePositiveListsAreReported) {
  GenOptions none;
  none.rules = 0;
  std::string yaml = generated_rules_yaml(none);
  // The text goes in directly before the top-level "rules_group:" key, so that "fp_rules:" becomes
  // a top-level key of its own and not part of the section before it.
  yaml.insert(yaml.find("rules_group:"), "fp_rules:\n  - fp_rule:\n      fp_id: 1\n      filename: a.php\n"
                                         "      detection: 'x'\n      check_right: 'x'\n      check_wrong: 'y'\n");
  yaml += "  - rule:\n      id: 8\n      description: d\n      detection: 's:tk'\n      level: 1\n"
          "      group_id: 1\n      action: BLOCK\n";
  yaml += "  - rule:\n      id: 9\n      description: d\n      detection: 's:tk'\n      level: 1\n"
          "      group_id: 1\n      action: BLOCK\n      check_fp: no\n";
  const CompiledDb db = compile_yaml(yaml);
  ASSERT_EQ(db.skipped.size(), 1u);
  EXPECT_EQ(db.skipped[0].id, 8);
  EXPECT_EQ(db.skipped[0].reason, "false-positive lists apply to it (their excuse cannot be expressed as bits)");
  EXPECT_EQ(db.rules, 1u);
}

// Which lists leave a rule out: those the check chain would consult (the
// rule's own, else the global ones) when one of their records can excuse.
TEST(DatabaseCompiler, OnlyListsThatCanExcuseLeaveARuleOut) {
  struct Case {
    const char* name;
    const char* global;  // detection of fp_id 1 ("a.php"), "" for the file name alone, null for none
    const char* own;     // detection of fp_id 2 ("b.php"), named by the rule, or null
    bool carried;
  };
  // In the fifth row the global record has a file name only, which by the third row would let the
  // rule through; its rejection can thus come only from the rule's own list.
  static const Case kCases[] = {
      {"global expression", "x", nullptr, false},
      {"global empty-subject record", "Allow", nullptr, false},
      {"global file name without records", "", nullptr, true},
      {"own expression", nullptr, "x", false},
      {"own expression, global file name without records", "", "x", false},
      {"own empty-subject record", nullptr, "Also", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GenOptions none;
    none.rules = 0;
    std::string yaml = generated_rules_yaml(none);
    std::string fp = "fp_rules:\n";
    // Null and "" are different cases: null writes no global record at all, "" writes one with an
    // id and a file name but no expressions. Each row sets at least one of the two lists, so
    // "fp_rules:" never stays empty.
    if (c.global != nullptr) {
      fp += "  - fp_rule:\n      fp_id: 1\n      filename: a.php\n";
      if (c.global[0] != '\0') {
        fp += std::string("      detection: '") + c.global + "'\n      check_right: '" + c.global +
              "'\n      check_wrong: 'y'\n";
      }
    }
    if (c.own != nullptr) {
      fp += std::string("  - fp_rule:\n      fp_id: 2\n      filename: b.php\n      detection: '") + c.own +
            "'\n      check_right: '" + c.own + "'\n      check_wrong: 'y'\n";
    }
    yaml.insert(yaml.find("rules_group:"), fp);
    yaml += "  - rule:\n      id: 8\n      description: d\n      detection: 's:tk'\n      level: 1\n"
            "      group_id: 1\n      action: BLOCK\n";
    // Ties the rule to record 2 by its fp_id. It is appended after the action line at field
    // indentation, so it still belongs to rule 8.
    if (c.own != nullptr) yaml += "      check_fp_list: 2\n";
    const CompiledDb db = compile_yaml(yaml);
    ASSERT_EQ(db.error, "");
    // There is one rule in the sources, so it must show up in exactly one of the two counts;
    // checking both catches a rule that vanishes without a report.
    EXPECT_EQ(db.rules, c.carried ? 1u : 0u);
    EXPECT_EQ(db.skipped.size(), c.carried ? 0u : 1u);
  }
}

TEST(DatabaseCompiler, LayoutOfAWrittenFile) {
  GenOptions o;
  // Thirty rule bits fit into one 64-bit word: (30 + 63) / 64 = 1, and with the call-state word in
  // front the expected width is 2.
  o.rules = 30;
  const CompiledDb db = compile_yaml(generated_rules_yaml(o), {"/uploads/"});
  const db_layout::DbHeader h = header_of(db.bytes);
  EXPECT_EQ(h.magic, db_layout::kMagic);
  EXPECT_EQ(h.version, 1792u);
  // The generator writes "signs" as 1000 plus the seed, and the default seed is 1.
  EXPECT_EQ(h.signature, 1001);
  // Bit 64 onward are rules; word 0 is call state: at most 30 rules per set.
  EXPECT_EQ(h.words, 1 + (30 + 63) / 64);
  EXPECT_EQ(h.confirm_base, db_layout::kMaxBits);
  // `databases` is the offset of a list of 8-byte entries closed by a "none" value. Each entry is
  // itself a file offset, and it is that offset which must be a multiple of 64.
  for (uint64_t at = h.databases; !db_layout::is_none(u64_at(db.bytes, at)); at += 8) {
    EXPECT_EQ(u64_at(db.bytes, at) % 64, 0u);
  }
  EXPECT_NE(h.exclude_db, 0u);
  EXPECT_EQ(h.rinit_set, 0u);
  // "fopen" is among the generated hooked functions, so the file-open rule set has to be present.
  EXPECT_NE(h.fopen_set, 0u);
  // The initial bit set opens the per-script rules and the clearing bits.
  EXPECT_EQ(u64_at(db.bytes, h.initial_bits), 0x1302u);
}

// ---- the program ------------------------------------------------------------------------

struct ToolRun {
  // Exit code of the program, or -1 when the shell did not end by a normal exit; no test expects
  // -1.
  int status;
  std::string out, err;
};

// Runs the program with `dir` as its current directory, where it finds its sources and leaves its
// results. `args` is unquoted, so the shell splits it into words; `dir` stands in single quotes
// and must not contain one.
ToolRun run_in(const std::string& dir, const std::string& args = "") {
  const std::string out = dir + "/.out", err = dir + "/.err";
  const std::string cmd = "cd '" + dir + "' && '" MAKE_DATABASE "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int rc = std::system(cmd.c_str());
  // Both capture files are read here, before they are removed below, so they do not stay behind
  // among the program's own files.
  ToolRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, test_support::read_text(out), test_support::read_text(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

TEST(DatabaseProgram, WritesBothFilesWithMode0644) {
  test_support::TempDir dir;
  GenOptions o;
  o.rules = 20;
  // About one rule in five gets "check_mail". The seed is fixed, so the same rules are hit on
  // every run and the messages expected below do not come and go.
  o.unsupported_percent = 20;
  dir.write("rules.yaml", generated_rules_yaml(o));
  dir.write("exclude_files_list", "/uploads/\ncache.php\n");
  const ToolRun r = run_in(dir.path().string(), "--seed");
  // Rules left out are reported on stderr, yet the run still counts as a success.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[0444] Database written: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[0442] Rule "), std::string::npos);
  EXPECT_NE(r.err.find(" left out of the database: check_mail\n"), std::string::npos) << r.err;
  for (const char* name : {".rules.v2", "pd-combined-compiled"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file(".rules.v2.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pd-combined-compiled.tmp")));
}

TEST(DatabaseProgram, FailuresKeepTheInstalledFile) {
  // Both cases share this directory, so the installed file has to survive the first failure and
  // then the second as well.
  test_support::TempDir dir;
  dir.write(".rules.v2", "old");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string args;
    const char* message;
  } cases[] = {
      {"arguments", [] {}, "extra", "[0440] Usage: make-database"},
      {"temporary name taken by a directory",
       [&] {
         GenOptions o;
         dir.write("rules.yaml", generated_rules_yaml(o));
         // A directory under the temporary name cannot be opened for writing, not even by root,
         // whom permission bits would not stop.
         std::filesystem::create_directory(dir.file(".rules.v2.tmp"));
       },
       "--seed", "[0445] Can't write .rules.v2.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const ToolRun r = run_in(dir.path().string(), c.args);
    EXPECT_EQ(r.status, 255);
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test: the message must come first on stderr.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(test_support::read_text(dir.file(".rules.v2")), "old");
  }
}

// No temporary file outlives a run: neither what a killed run left (the names
// are taken over by the next run, whatever it does) nor what a run that fails
// part way wrote (the database written, the exclude list not).
TEST(DatabaseProgram, NoTemporaryFileOutlivesARun) {
  namespace fs = std::filesystem;
  const std::string killed = std::string(64, 'k');
  struct Case {
    const char* what;
    std::function<void(test_support::TempDir&)> prepare;
    int status;
    const char* message;  // start of stderr, or "" for a run that succeeds
  } cases[] = {
      {"left by a killed run, then a run that succeeds",
       [&](test_support::TempDir& d) {
         GenOptions o;
         d.write("rules.yaml", generated_rules_yaml(o));
         d.write(".rules.v2.tmp", killed);
         d.write("pd-combined-compiled.tmp", killed);
       },
       0, ""},
      {"left by a killed run, then a run whose sources fail",
       [&](test_support::TempDir& d) {
         fs::create_directory(d.file("rules.yaml"));
         d.write(".rules.v2.tmp", killed);
         d.write("pd-combined-compiled.tmp", killed);
       },
       255, "[0220] rules.yaml is not a regular file\n"},
      {"only the exclude list cannot be written",
       [&](test_support::TempDir& d) {
         GenOptions o;
         d.write("rules.yaml", generated_rules_yaml(o));
         d.write("exclude_files_list", "/uploads/\n");
         fs::create_directory(d.file("pd-combined-compiled.tmp"));
       },
       255, "[0445] Can't write pd-combined-compiled.tmp"},
      {"only the exclude list cannot be renamed",
       [&](test_support::TempDir& d) {
         GenOptions o;
         d.write("rules.yaml", generated_rules_yaml(o));
         d.write("exclude_files_list", "/uploads/\n");
         fs::create_directory(d.file("pd-combined-compiled"));
         // A file cannot be renamed over a directory, and the entry inside keeps a plain rmdir
         // from clearing the way.
         d.write("pd-combined-compiled/keep", "");
       },
       255, "[0446] Can't rename pd-combined-compiled.tmp to pd-combined-compiled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, since the obstacles and leftovers of one would change the
    // outcome of the next.
    test_support::TempDir dir;
    c.prepare(dir);
    const ToolRun r = run_in(dir.path().string());
    EXPECT_EQ(r.status, c.status) << r.err;
    // For the run that succeeds the message is "", which matches at position 0 of any text, so its
    // stderr is not checked.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    // Asks for a regular file, not for mere existence, because one case puts a directory under a
    // temporary name and that may remain.
    EXPECT_FALSE(fs::is_regular_file(dir.file(".rules.v2.tmp")));
    EXPECT_FALSE(fs::is_regular_file(dir.file("pd-combined-compiled.tmp")));
  }
}

// A list that is there but cannot be read fails the run with its name; read
// as empty it would drop every excluded path without a word.
TEST(DatabaseProgram, AnUnreadableExcludeListFailsTheRun) {
  test_support::TempDir dir;
  GenOptions o;
  dir.write("rules.yaml", generated_rules_yaml(o));
  dir.write(".rules.v2", "old");
  // The link target is relative to the link's own directory, so the link points to itself. The
  // name exists but opening it fails with ELOOP, which is 40 on Linux, whoever runs the test.
  std::filesystem::create_symlink("exclude_files_list", dir.file("exclude_files_list"));
  const ToolRun r = run_in(dir.path().string());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[0225] Can't open exclude_files_list (Errno:40, Too many levels of symbolic links)\n");
  EXPECT_EQ(test_support::read_text(dir.file(".rules.v2")), "old");
  EXPECT_FALSE(std::filesystem::exists(dir.file("pd-combined-compiled")));
}

}  // namespace
