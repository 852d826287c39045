// Tests of the shared library's interface: only ovra_ functions are exported
// (the internals and the statically linked containers, allocator and dumper
// must not leak into a PHP worker's symbol space), the soname carries the
// interface version, and the version reported matches the header and the
// project.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/include/ovra.h"

namespace {

// Runs a shell command and returns its standard output lines; the exit status
// goes to *status.
std::vector<std::string> run(const std::string& command, int* status) {
  std::vector<std::string> lines;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return lines;
  }
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  *status = pclose(p);
  return lines;
}

// The names of the dynamic symbols that the library defines, without their
// version suffix ("ovra_version@@OVRA_1" -> "ovra_version").
std::set<std::string> exported_symbols() {
  int status = 0;
  const auto lines =
      run(std::string("nm -D --defined-only --format=posix '") + OVRA_SHARED_LIBRARY + "'", &status);
  EXPECT_EQ(status, 0) << "nm failed";
  std::set<std::string> names;
  for (const std::string& line : lines) {
    std::string name = line.substr(0, line.find(' '));
    name = name.substr(0, name.find('@'));
    if (!name.empty()) names.insert(name);
  }
  return names;
}

TEST(SharedLibrary, ExportsOnlyOvraSymbols) {
  const std::set<std::string> names = exported_symbols();
  ASSERT_FALSE(names.empty());
  // What the toolchain itself may add: the version node and the classic
  // section-boundary and init/fini symbols.
  const std::set<std::string> toolchain = {"OVRA_1", "_init", "_fini", "_edata", "_end",
                                           "__bss_start"};
  for (const std::string& name : names) {
    if (name.rfind("ovra_", 0) == 0 || toolchain.count(name) != 0) continue;
    ADD_FAILURE() << "exported symbol outside the interface: " << name;
  }
  for (const char* needed :
       {"ovra_version", "ovra_set_cur_php_fname", "ovra_read_whitelist_from_file2",
        "ovra_free_wl_buffer", "ovra_read_internal_config", "ovra_whitelist_path"}) {
    EXPECT_EQ(names.count(needed), 1u) << needed << " is not exported";
  }
}

TEST(SharedLibrary, SonameIsTheInterfaceVersion) {
  int status = 0;
  const auto lines = run(std::string("readelf -d '") + OVRA_SHARED_LIBRARY + "'", &status);
  ASSERT_EQ(status, 0);
  bool found = false;
  for (const std::string& line : lines) {
    if (line.find("(SONAME)") != std::string::npos) {
      found = true;
      EXPECT_NE(line.find("[libovra.so.1]"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found) << "no SONAME";
}

TEST(SharedLibrary, VersionMatchesHeaderAndProject) {
  EXPECT_STREQ(ovra_version(), OVRA_VERSION_STRING);
  EXPECT_STREQ(OVRA_VERSION_STRING, OVRA_PROJECT_VERSION);
  char parts[32];
  snprintf(parts, sizeof parts, "%d.%d.%d", OVRA_VERSION_MAJOR, OVRA_VERSION_MINOR,
           OVRA_VERSION_PATCH);
  EXPECT_STREQ(parts, OVRA_VERSION_STRING);
}

}  // namespace
