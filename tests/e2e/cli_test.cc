// The command table: which command lines run a command and which print the
// usage text (and exit with 0); and the dump commands mkdump, qtest and test as
// a packaging script sees them: their progress lines and exit statuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "run_tool.h"

namespace {

std::string usage(const std::string& name) {
  std::string text =
      "Usage:\n  %s mkbin\n\tcreate .rules file from sources\n  %s mkdump binfile dumpfile\n"
      "\tcreate dump for mmap from the preivous step .rules file\n  %s qtest dumpfile\n"
      "\tdumpfile quicktest\n  %s test dumpfile\n\tdumpfile more thourough integrity test\n"
      "  %s rwldump rules_whitelist_file\n\tdump rules whitelist file (v3, v4) content as yaml\n"
      "  %s mksbins rulesfile\n       create per script rules files";
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, name);
  return text;
}

TEST(CommandLine, UsageTextForEveryCommandLineThatRunsNothing) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"unknown"},
      {"MKBIN"},
      {"mkdump"},
      {"mkdump", "only-one-path"},
      {"qtest"},
      {"test"},
      {"rwldump"},
      {"mksbins"},
      {""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " +" + std::to_string(args.size() - 1));
    ToolResult r = run_tool(dir.path(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage("make-storage"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, UsageShowsTheBaseNameOfTheProgramPath) {
  TempDir dir;
  struct Case {
    std::string argv0, shown;
  };
  for (const Case& c : {Case{"/usr/local/bin/make-storage", "make-storage"},
                        Case{"tools/ms", "ms"}, Case{"plain", "plain"}}) {
    EXPECT_EQ(run_tool(dir.path(), {}, c.argv0).out, usage(c.shown));
  }
}

TEST(CommandLine, ExtraWordsAreIgnored) {
  TempDir dir;
  // mkdump with two paths and a further word runs the command (and fails on
  // the missing source) instead of printing the usage text.
  ToolResult r = run_tool(dir.path(), {"mkdump", "missing.rules", "out.dump", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Create out.dump [out.dump.tmp] file... fail\n");
  ToolResult q = run_tool(dir.path(), {"qtest", "missing.dump", "extra"});
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(q.out, "quick test mmap missing.dump file... fail\n");
}

uint64_t le64(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

TEST(DumpCommands, MkdumpThenQtestAndTestOfTheDump) {
  TempDir dir;
  copy_dir(std::string(E2E_FIXTURES) + "/minimal", dir.path());
  ASSERT_EQ(run_tool(dir.path(), {"mkbin"}).status, 0);

  // A packaging script's restrictive umask must not make the dump unreadable
  // to the workers.
  const mode_t old_mask = umask(077);
  ToolResult made = run_tool(dir.path(), {"mkdump", ".rules", ".rulesdump"});
  umask(old_mask);
  EXPECT_EQ(made.status, 0) << made.err;
  struct stat st {};
  ASSERT_EQ(stat(dir.file(".rulesdump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(made.out, "Create .rulesdump [.rulesdump.tmp] file... done\n");
  EXPECT_EQ(made.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file(".rulesdump.tmp")));
  const uint64_t length = le64(read_text(dir.file(".rules")), 1);
  const std::string dump = read_text(dir.file(".rulesdump"));
  ASSERT_EQ(dump.size(), 32 + length);
  EXPECT_EQ(le64(dump, 16), 32u);
  EXPECT_EQ(le64(dump, 24), length);

  // The dump maps at its address in a new process (a range that happens to be
  // taken there would make both print "fail").
  ToolResult quick = run_tool(dir.path(), {"qtest", ".rulesdump"});
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.out, "quick test mmap .rulesdump file... success\n");
  ToolResult full = run_tool(dir.path(), {"test", ".rulesdump"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, "integrity test mmap .rulesdump file... success\n");
  EXPECT_EQ(full.err, "");
}

TEST(DumpCommands, FailuresPrintFailAndReturnOne) {
  TempDir dir;
  write_text(dir.file("not.rules"), "not an image");
  write_text(dir.file("short.dump"), std::string(31, '\0'));
  std::string magic(32 + 64, '\0');
  magic[0] = 27;
  magic[8] = 1;
  write_text(dir.file("magic.dump"), magic);
  std::string no_address(32 + 64, '\0');
  no_address[0] = 28;
  no_address[16] = 32;
  no_address[24] = 64;
  write_text(dir.file("no-address.dump"), no_address);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"mkdump", "not.rules", "out.dump"}, "Create out.dump [out.dump.tmp] file... fail\n"},
      {{"qtest", "short.dump"}, "quick test mmap short.dump file... fail\n"},
      {{"qtest", "magic.dump"}, "quick test mmap magic.dump file... fail\n"},
      {{"qtest", "no-address.dump"}, "quick test mmap no-address.dump file... fail\n"},
      {{"test", "absent.dump"}, "integrity test mmap absent.dump file... fail\n"},
      // A FIFO used to hang all three.
      {{"qtest", "fifo"}, "quick test mmap fifo file... fail\n"},
      {{"test", "fifo"}, "integrity test mmap fifo file... fail\n"},
      {{"mkdump", "fifo", "out.dump"}, "Create out.dump [out.dump.tmp] file... fail\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ToolResult r = run_tool(dir.path(), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.dump.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.dump")));
}

TEST(DumpCommands, TemporaryNameMustFitIn4096Bytes) {
  TempDir dir;
  // "./" components keep every name short while the path grows.
  std::string fits;
  while (fits.size() < 4091 - 6) fits += "./";
  fits += std::string(4091 - fits.size(), 'd');
  ASSERT_EQ(fits.size(), 4091u);
  const std::string too_long = fits + "d";

  // 4091 characters: the temporary name has 4095 and the command runs (and
  // fails on the missing source).
  ToolResult r = run_tool(dir.path(), {"mkdump", "absent.rules", fits});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Create " + fits + " [" + fits + ".tmp] file... fail\n");
  EXPECT_EQ(r.err, "");

  ToolResult l = run_tool(dir.path(), {"mkdump", "absent.rules", too_long});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.out, "");
  EXPECT_EQ(l.err, "[0182] Name too long for a temporary dump of " + too_long + "\n");
}

}  // namespace
