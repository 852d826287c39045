// The example rules as a worker has them, for the benchmarks: built by the
// real build (mk_binfile) in a scratch copy of examples/rules, installed as
// "bench.rules" in `dir` and loaded as the global copy. Aborts on failure.
// Returns the loaded root record.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "layout/global_data.h"
#include "make-storage/commands.h"
#include "runtime/include/ovra_ext.h"
#include "support/options_dir.h"
#include "support/scratch.h"

inline const GlobalData* load_example_image(test_support::OptionsDir& dir, const char* scratch_name) {
  namespace fs = std::filesystem;
  const test_support::TempDir scratch(scratch_name);
  fs::copy(EXAMPLE_RULES, scratch.path(), fs::copy_options::recursive);
  {
    const test_support::CurrentDir in(scratch.path());
    if (mk_binfile() != 0) std::abort();
  }
  const std::string rules = dir.path("bench.rules");
  fs::copy_file(scratch.path() / ".rules", rules);
  dir.make_lock_file();
  GlobalCopyOptions options{rules.c_str(), nullptr};
  if (ovra_make_global_copy(&options) != OVRA_COPY_OK) std::abort();
  return ovra_get_global_data();
}
