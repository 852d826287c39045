// mkbin: builds ".rules" from the rule sources in the current directory.
//
// The pipeline runs three times in a child process: once in a large sizing
// arena to learn the image size, then twice in two fresh buffers of that size
// plus a tenth, whose byte-wise comparison tells the image writer where the
// addresses are. The parent reads the written file back, verifies it against
// the sources and only then renames it over ".rules", so readers only ever see
// a complete, verified image. The file is flushed to disk before the rename
// and the directory after it, so that a crash never leaves an empty or
// truncated ".rules" behind. The command holds the directory's run lock
// (run_lock.h), so no other run writes ".rules.raw" meanwhile.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "make-storage/commands.h"
#include "make-storage/fail.h"
#include "make-storage/image_build.h"
#include "make-storage/root.h"
#include "make-storage/run_lock.h"
#include "make-storage/unhooked.h"
#include "make-storage/verify.h"

namespace {

constexpr size_t kSizingArenaSize = 0x1400000;
constexpr const char* kRawName = ".rules.raw";
constexpr const char* kFinalName = ".rules";

// One build; a root record that does not fit gets the message of its pass.
void fill(Region* region, Pass pass) {
  if (build_storage(region) != nullptr) return;
  switch (pass) {
    case Pass::kSizing: die("[0150] Something wrong on global data allocation calculate size state\n");
    case Pass::kFirst: die("[0153] Something wrong on global data allocation\n");
    case Pass::kSecond: die("[0155] Something wrong on copy global data allocation\n");
  }
}

}  // namespace

int mk_binfile() {
  const std::vector<std::string> temporary{kRawName};
  run_build_child({"[0148] Fork error\n", "[0157] Child exited with code %d\n",
                   "[0158] Child terminated abnormally, signal %d\n"},
                  temporary, [] {
                    build_image(kSizingArenaSize, kRawName,
                                {"[0151] Something wrong on global data memory allocation\n",
                                 "[0152] Something wrong on initialization\n",
                                 "[0154] Something wrong on copy initialization\n",
                                 "[0156] Something wrong on bin creation\n"},
                                fill);
                  });

  testing_stop_point("mkbin-install");
  void* image = brp_restore_dump(kRawName, kImageKey);
  if (image == nullptr) {
    remove_files(temporary);
    die("[0159] Something wrong on restore test\n");
  }
  test_restore_data(image, image);
  warn_unhooked_rule_functions(static_cast<const GlobalData*>(brp_get_pointer_with_number(image, 0)));
  std::free(image);

  // The mode is set before the rename so that the installed name never shows
  // another one.
  chmod(kRawName, 0644);
  if (std::rename(kRawName, kFinalName) != 0) {
    const int err = errno;
    die("[0202] Can't rename %s to %s (Errno:%d, %s)\n", kRawName, kFinalName, err, std::strerror(err));
  }
  chmod(kFinalName, 0644);
  sync_current_directory();
  return 0;
}
