// The command table: which command lines run a command and which print the
// usage text (and exit with 0).
#include <gtest/gtest.h>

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

}  // namespace
