// mkbin: builds ".rules" from the rule sources in the current directory.
//
// The pipeline runs three times in a child process: once in a large sizing
// arena to learn the image size, then twice in two fresh buffers of that size
// plus a tenth, whose byte-wise comparison tells the image writer where the
// addresses are. The parent reads the written file back, verifies it against
// the sources and only then renames it over ".rules", so readers only ever see
// a complete, verified image. The file is flushed to disk before the rename
// and the directory after it, so that a crash never leaves an empty or
// truncated ".rules" behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allocator/introspect.h"
#include "dumper/image.h"
#include "make-storage/commands.h"
#include "make-storage/fail.h"
#include "make-storage/root.h"
#include "make-storage/verify.h"

namespace {

constexpr size_t kSizingArenaSize = 0x1400000;
constexpr const char* kRawName = ".rules.raw";
constexpr const char* kFinalName = ".rules";

// The six source names, relative to the current directory.
void fill(Region* region, GlobalData* root) {
  fill_params_list_full("rce_patterns_list", "suspicious_files_list", "black_urls_list",
                        "params_pattern_list", "rules.yaml", "exclude_files_list", region, root);
}

// One build in `region`: root record first, pointers table entry 0, sources.
// Returns false when the root record does not fit.
bool build(Region* region) {
  auto* root = static_cast<GlobalData*>(brp_calloc(region, 1, sizeof(GlobalData)));
  if (root == nullptr) return false;
  brp_make_pointers_table(region, 1);
  brp_set_pointer_to_number(region, 0, root);
  fill(region, root);
  return true;
}

[[noreturn]] void child() {
  Region* arena = ovra_sizing_arena_new(kSizingArenaSize);
  if (!build(arena)) die("[0150] Something wrong on global data allocation calculate size state\n");
  const uint64_t measured = brp_summary_allocation_size(arena);
  std::free(arena);
  const int32_t size = static_cast<int32_t>(measured + measured / 10);

  // A measurement that does not fit the signed 32-bit size cannot be built.
  void* a = size > 0 ? std::calloc(1, static_cast<size_t>(size)) : nullptr;
  void* b = size > 0 ? std::calloc(1, static_cast<size_t>(size)) : nullptr;
  if (a == nullptr || b == nullptr) die("[0151] Something wrong on global data memory allocation\n");

  if (brp_malloc_init2(a, static_cast<uint64_t>(size)) != 0) die("[0152] Something wrong on initialization\n");
  if (!build(a)) die("[0153] Something wrong on global data allocation\n");
  if (brp_malloc_init2(b, static_cast<uint64_t>(size)) != 0) die("[0154] Something wrong on copy initialization\n");
  if (!build(b)) die("[0155] Something wrong on copy global data allocation\n");

  if (brp_dump_area(a, b, kRawName, kImageKey) != 0) die("[0156] Something wrong on bin creation\n");
  std::free(a);
  std::free(b);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(0);
}

// Makes the rename durable: the directory entry reaches the disk too.
void sync_current_directory() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

int mk_binfile() {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) die("[0148] Fork error\n");
  if (pid == 0) child();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("[0148] Fork error\n");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    die_stdout("[0157] Child exited with code %d\n", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    die_stdout("[0158] Child terminated abnormally, signal %d\n", WTERMSIG(status));
  }

  void* image = brp_restore_dump(kRawName, kImageKey);
  if (image == nullptr) die("[0159] Something wrong on restore test\n");
  test_restore_data(image, image);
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
