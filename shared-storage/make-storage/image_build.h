// The build machinery shared by mkbin and mksbins: an image is measured in a
// sizing arena, built twice in two fresh buffers of the measured size plus a
// tenth, and written from the two builds; the building runs in a child
// process that the parent waits for; installed names are made durable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "make-storage/fail.h"

// Which of the three runs of a build a fill callback serves.
enum class Pass { kSizing, kFirst, kSecond };

// Image size for a measured sizing pass: S + S / 10, or 0 when that does not
// fit the signed 32-bit size of an image.
int32_t image_size(uint64_t measured);

// The numbered messages of one image's build.
struct BuildMessages {
  const char* no_memory;  // the two build buffers cannot be allocated
  const char* init;       // the first buffer cannot be initialised
  const char* copy_init;  // the second buffer cannot be initialised
  const char* bin;        // the image file cannot be written
};

// Sizing pass in an arena of `arena_size` bytes, then two builds in zero-filled
// blocks of the measured size plus a tenth, written to `raw_path`. `fill`
// (region, pass) makes the content and dies with its own message when it does
// not fit; it must perform the same requests in every pass.
template <typename Fill>
void build_image(size_t arena_size, const char* raw_path, const BuildMessages& m, Fill&& fill) {
  Region* arena = ovra_sizing_arena_new(arena_size);
  fill(arena, Pass::kSizing);
  const int32_t size = image_size(brp_summary_allocation_size(arena));
  std::free(arena);

  void* a = size > 0 ? std::calloc(1, static_cast<size_t>(size)) : nullptr;
  void* b = size > 0 ? std::calloc(1, static_cast<size_t>(size)) : nullptr;
  if (a == nullptr || b == nullptr) die("%s", m.no_memory);
  if (brp_malloc_init2(a, static_cast<uint64_t>(size)) != 0) die("%s", m.init);
  fill(a, Pass::kFirst);
  if (brp_malloc_init2(b, static_cast<uint64_t>(size)) != 0) die("%s", m.copy_init);
  fill(b, Pass::kSecond);
  if (brp_dump_area(a, b, raw_path, kImageKey) != 0) die("%s", m.bin);
  std::free(a);
  std::free(b);
}

// The messages of a build child's end, reported by the parent.
struct ChildMessages {
  const char* fork_error;  // e.g. "[0148] Fork error\n" (stderr)
  const char* exited;      // "... Child exited with code %d\n" (stdout)
  const char* signaled;    // "... Child terminated abnormally, signal %d\n" (stdout)
};

// Flushes both streams (so that nothing buffered is written twice) and forks.
pid_t fork_flushed();
// Ends a build child with status 0, flushing its streams.
[[noreturn]] void end_child();
// Waits for the child. Any end but status 0 removes the files named in
// `leftovers` (the child's temporary files; may be null) and ends the process
// with -1 after its message.
void wait_build_child(pid_t pid, const ChildMessages& m, const std::vector<std::string>* leftovers);
// Removes every file named in `paths` (missing ones are no error).
void remove_files(const std::vector<std::string>& paths);

// Forks; the child runs `child` and ends with status 0 (a reader that fails
// ends it earlier, with -1), and the parent returns once the child has ended
// with status 0. Any other end of the
// child removes `leftovers` and ends the parent with -1 after its message.
template <typename Child>
void run_build_child(const ChildMessages& m, const std::vector<std::string>& leftovers,
                     Child&& child) {
  const pid_t pid = fork_flushed();
  if (pid < 0) die("%s", m.fork_error);
  if (pid == 0) {
    child();
    end_child();
  }
  wait_build_child(pid, m, &leftovers);
}

// Makes renames in the current directory durable: the directory entries reach
// the disk too.
void sync_current_directory();
