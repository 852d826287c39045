// Tests of the shared library's interface: only ovra_ functions are exported
// (the internals and the statically linked containers, allocator and dumper
// must not leak into a PHP worker's symbol space), exactly the names the
// export map lists and the two installed headers declare, the soname carries
// the interface version, and the version reported matches the header and the
// project.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/include/ovra_ext.h"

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

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string without_comments(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
}

// The names of the global section of the version script.
std::set<std::string> map_names() {
  const std::string text = without_comments(read_file(OVRA_EXPORT_MAP));
  const size_t global = text.find("global:");
  const size_t local = text.find("local:");
  EXPECT_NE(global, std::string::npos);
  EXPECT_NE(local, std::string::npos);
  std::set<std::string> names;
  if (global == std::string::npos || local == std::string::npos) return names;
  const std::string section = text.substr(global, local - global);
  const std::regex entry(R"(\b(\w+)\s*;)");
  for (std::sregex_iterator it(section.begin(), section.end(), entry), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The ovra_ functions the installed headers declare.
std::set<std::string> declared_functions() {
  std::set<std::string> names;
  const std::regex declared(R"(\b(ovra_\w+)\s*\()");
  for (const char* header : {"/ovra.h", "/ovra_ext.h"}) {
    const std::string text = without_comments(read_file(std::string(OVRA_PUBLIC_INCLUDE_DIR) + header));
    EXPECT_FALSE(text.empty()) << header;
    for (std::sregex_iterator it(text.begin(), text.end(), declared), end; it != end; ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

// Every difference between two name sets, one failure per name.
void expect_same(const std::set<std::string>& a, const char* a_name, const std::set<std::string>& b,
                 const char* b_name) {
  for (const std::string& n : a) {
    if (b.count(n) == 0) ADD_FAILURE() << n << " is in " << a_name << " but not in " << b_name;
  }
  for (const std::string& n : b) {
    if (a.count(n) == 0) ADD_FAILURE() << n << " is in " << b_name << " but not in " << a_name;
  }
}

// The map lists names one by one (no pattern), and the library exports exactly
// them: a name missing from the map would be hidden from hosts, a name in the
// map that the library no longer defines would break a host at load time.
TEST(SharedLibrary, ExportsExactlyTheMapAndTheHeaders) {
  const std::set<std::string> mapped = map_names();
  ASSERT_FALSE(mapped.empty());
  for (const std::string& n : mapped) {
    EXPECT_EQ(n.find_first_of("*?["), std::string::npos) << "pattern in the export map: " << n;
  }
  std::set<std::string> exported;
  for (const std::string& n : exported_symbols()) {
    if (n.rfind("ovra_", 0) == 0) exported.insert(n);
  }
  expect_same(mapped, "the export map", exported, "the library's exported symbols");
  expect_same(mapped, "the export map", declared_functions(), "the installed headers");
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
