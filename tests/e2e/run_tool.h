// Runs the real make-storage binary in a directory and captures what it
// prints, for the end-to-end tests. Each test works in a fresh temporary
// directory (tests/support), optionally filled from a fixture directory.
#pragma once

#include <string>
#include <vector>

#include "support/fixture.h"

// The scratch helpers every end-to-end test uses.
using test_support::copy_dir;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

struct ToolResult {
  int status = -1;     // exit status, or 128 + signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs make-storage with `args` (argv[1..]) in `cwd`. `argv0` replaces the
// program path shown to the tool when not empty.
ToolResult run_tool(const std::string& cwd, const std::vector<std::string>& args,
                    const std::string& argv0 = "");
// The same for any program `binary`.
ToolResult run_program(const std::string& binary, const std::string& cwd,
                       const std::vector<std::string>& args, const std::string& argv0 = "");

// Installs `rules_dir` as a package would: builds it with mkbin in `sources`
// (a scratch copy), copies ".rules" into `options`, makes its ".rulesdump"
// there, creates the lock file and runs mksbins into the per-script
// directory. Returns "" on success, else what failed.
std::string install_rules(const std::string& rules_dir, const std::string& sources,
                          const std::string& options);
