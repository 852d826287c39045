// Fuzz target for the source readers: the input is "rules.yaml" (or, when it
// starts with a line "#list <name>", the rest is that line list and
// "rules.yaml" is the seed rules of this file's corpus note), and one whole
// build pipeline runs over it in a sizing arena, as mkbin's first pass does.
// A reader that refuses the input ends with its numbered message; here that
// exit is turned into an exception, so the fuzzer goes on with the next input.
//
// A refused input leaves the heap blocks of the readers that were half way
// behind (the tool's process ends at that point, which releases them), so
// leak detection is off for this target.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "allocator/region_info.h"
#include "make-storage/fail.h"
#include "make-storage/line_lists.h"
#include "make-storage/root.h"

extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

struct Refused {};
void throw_refused() { throw Refused{}; }

constexpr const char* kListNames[] = {"black_urls_list", "exclude_files_list", "params_pattern_list",
                                      "rce_patterns_list", "suspicious_files_list.webshells"};

// A rule set that reaches every reader, for inputs that are a line list.
constexpr const char* kBaseRules =
    "signs: 1\n"
    "preffix:\n  - e: [system, exec]\n  - f: [fopen]\n  - u: [include]\n"
    "danger:\n  - exec: [system]\n"
    "groups:\n  - exec: [e]\n  - file: [f]\n  - url: [u]\n"
    "writeloggers:\n  - a: [error_log]\n"
    "rules_group:\n  - group:\n      group_id: 1\n      group_name: g\n      app_name_id: 0\n"
    "      enabled: yes\n"
    "rules:\n  - rule:\n      id: 1\n      description: d\n      detection: 'r:ev(a)l'\n"
    "      funcname: system\n      level: 1\n      group_id: 1\n      action: LOG\n"
    "      danger_files: webshells\n";

void write_file(const char* name, const std::string& text) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
}

// One scratch directory per process, the working directory of every input;
// the caller's directory is restored after each one (the fuzzer reads its
// corpus by relative names).
class InScratchDir {
 public:
  InScratchDir() : back_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    static const std::string dir = [] {
      const char* tmp = std::getenv("TMPDIR");
      std::string d = std::string(tmp != nullptr ? tmp : "/tmp") + "/yaml-sources-fuzz-XXXXXX";
      if (mkdtemp(d.data()) == nullptr) std::abort();
      set_die_hook_for_fuzzing(throw_refused);
      return d;
    }();
    if (back_ < 0 || chdir(dir.c_str()) != 0) std::abort();
  }
  ~InScratchDir() {
    if (fchdir(back_) != 0) std::abort();
    close(back_);
  }
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

 private:
  int back_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const InScratchDir in_scratch;
  std::string input(reinterpret_cast<const char*>(data), size);
  for (const char* name : kListNames) std::remove(name);
  constexpr const char kListTag[] = "#list ";
  if (input.starts_with(kListTag)) {
    const size_t eol = input.find('\n');
    const std::string name = input.substr(sizeof kListTag - 1, eol == std::string::npos ? 0 : eol - (sizeof kListTag - 1));
    bool known = false;
    for (const char* n : kListNames) known = known || name == n;
    if (!known) return 0;
    write_file("rules.yaml", kBaseRules);
    write_file(name.c_str(), input.substr(eol + 1));
  } else {
    write_file("rules.yaml", input);
  }
  Region* arena = ovra_sizing_arena_new(1 << 20);
  try {
    build_storage(arena);
  } catch (const Refused&) {
  }
  free_susp_list();
  std::free(arena);
  return 0;
}
