// make-database: compiles the rule sources of the current directory into the
// multi-pattern database ".rules.v2" and, from the exclude-files list, the
// exclude-list expression "pd-combined-compiled", both in the current
// directory.
//
// By default the database is bound to an image: the program runs mkbin's own
// build (its readers, its verification, its refusals) and installs ".rules",
// then compiles, from that very image read back, the database that tells a
// worker which of the image's rules can match a call. It carries every rule
// of the image; one whose detection no Hyperscan database can take is named
// ("[0451]") and evaluated on every call. "--seed" writes instead a database
// of its own rules (the older format, which carries only some of them).
//
// Like mkbin, the program holds the directory's run lock for its whole run,
// so two runs in one directory never install each other's temporary files.
//
// Each file is written under a temporary name, flushed to disk, checked as the
// runtime loader checks it, given mode 0644 and renamed over its final name;
// both are written and checked before the first is renamed. On any failure
// every temporary file of the run is removed and the installed files stay as
// they were; temporary files that a killed run left behind are removed when
// the next run starts. Rules that a database cannot carry are reported one per line on
// standard error ("[0442] ...") and left out; that is not a failure.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "make-database/bound_compile.h"
#include "make-database/db_compile.h"
#include "make-storage/commands.h"
#include "make-storage/fail.h"
#include "make-storage/image_build.h"
#include "make-storage/root.h"
#include "make-storage/run_lock.h"
#include "runtime/database/bound.h"
#include "runtime/database/bound_layout.h"
#include "runtime/database/database.h"
#include "runtime/storage/region_root.h"

namespace {

constexpr size_t kArenaSize = 0x40000000;  // zero pages are only touched as used

constexpr const char* kDatabaseTmp = ".rules.v2.tmp";
constexpr const char* kExcludeTmp = "pd-combined-compiled.tmp";

// Removes the temporary names of both outputs. Only a name that is a file or
// a link is removed (unlink never removes a directory).
void remove_temporaries() {
  for (const char* tmp : {kDatabaseTmp, kExcludeTmp}) unlink(tmp);
}

// die(), after removing every temporary file of the run.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...) {
  char message[8192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  remove_temporaries();
  die("%s", message);
}

// Writes `bytes` to `tmp`, flushed to disk; false with errno on failure.
bool write_file(const char* tmp, const std::string& bytes) {
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) return false;
  return true;
}

// The loader's own check of a written database, on the written file mapped
// as a worker maps it. Returns the OVRA_DB_ status.
int32_t check_written(const char* path, bool bound) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OVRA_DB_CANNOT_OPEN;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return OVRA_DB_CANNOT_OPEN;
  }
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return OVRA_DB_CANNOT_OPEN;
  DbIndex index;
  const auto* base = static_cast<const unsigned char*>(map);
  if (bound) {
    int32_t rc = ovra_internal::bound_validate(base, static_cast<size_t>(st.st_size), true);
    munmap(map, static_cast<size_t>(st.st_size));
    return rc;
  }
  int32_t rc = ovra_internal::db_validate(base, static_cast<size_t>(st.st_size), &index);
  if (rc == OVRA_DB_OK) {
    hs_scratch_t* scratch = nullptr;
    for (uint64_t off : index.databases) {
      if (hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(base + off), &scratch) != HS_SUCCESS) {
        rc = OVRA_DB_NO_SCRATCH;
        break;
      }
    }
    if (scratch != nullptr) hs_free_scratch(scratch);
  }
  munmap(map, static_cast<size_t>(st.st_size));
  return rc;
}

void install(const char* tmp, const char* final_name) {
  chmod(tmp, 0644);
  if (std::rename(tmp, final_name) != 0) {
    const int err = errno;
    fail("[0446] Can't rename %s to %s (Errno:%d, %s)\n", tmp, final_name, err, std::strerror(err));
  }
  sync_current_directory();
}

void write_or_die(const char* tmp, const std::string& bytes) {
  if (write_file(tmp, bytes)) return;
  const int err = errno;
  fail("[0445] Can't write %s (Errno:%d, %s)\n", tmp, err, std::strerror(err));
}

// The bound database: mkbin's build, then the database of that image.
int bound_main() {
  mk_binfile();
  unsigned char head[bound_layout::kImageHeaderSize];
  FILE* f = std::fopen(".rules", "rb");
  const bool read = f != nullptr && std::fread(head, 1, sizeof head, f) == sizeof head;
  if (f != nullptr) std::fclose(f);
  void* image = read ? brp_restore_dump(".rules", kImageKey) : nullptr;
  if (image == nullptr) die("[0452] Can't read back the image .rules\n");
  uint64_t image_length = 0;
  uint32_t image_crc = 0;
  std::memcpy(&image_length, head + bound_layout::kImageLengthAt, sizeof image_length);
  std::memcpy(&image_crc, head + bound_layout::kImageCrcAt, sizeof image_crc);

  const BoundBytes db = write_bound_database(static_cast<const GlobalData*>(image_root(image)),
                                             image_length, image_crc);
  if (!db.error.empty()) die("[0453] Can't compile the database: %s\n", db.error.c_str());
  for (const BoundNote& n : db.prefilter) {
    std::fprintf(stderr, "[0450] Rule %lld is matched through a prefilter (its own expression confirms each hit): %s\n",
                 static_cast<long long>(n.id), n.why.c_str());
  }
  for (const BoundNote& n : db.unusable) {
    std::fprintf(stderr, "[0451] Rule %lld has no database expression and is evaluated on every call: %s\n",
                 static_cast<long long>(n.id), n.why.c_str());
  }
  const DbBytes exclude = compile_exclude_list(read_lines("exclude_files_list"));
  if (!exclude.error.empty()) fail("[0447] Can't compile the exclude list: %s\n", exclude.error.c_str());

  // Both files are written and checked before the first is renamed.
  write_or_die(kDatabaseTmp, db.bytes);
  const int32_t rc = check_written(kDatabaseTmp, true);
  if (rc != OVRA_DB_OK) fail("[0454] The written database is refused by the loader (status %d)\n", rc);
  if (!exclude.bytes.empty()) write_or_die(kExcludeTmp, exclude.bytes);
  install(kDatabaseTmp, ".rules.v2");
  if (!exclude.bytes.empty()) install(kExcludeTmp, "pd-combined-compiled");
  std::printf("[0455] Database written for the image .rules: %u rules, %u in Hyperscan databases (%zu by prefilter), "
              "%zu evaluated on every call, %u function entries, %zu bytes\n",
              db.rules, db.in_database, db.prefilter.size(), db.unusable.size(), db.functions, db.bytes.size());
  std::free(image);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool seed = argc == 2 && std::strcmp(argv[1], "--seed") == 0;
  if (argc != 1 && !seed) {
    die("[0440] Usage: make-database [--seed] (run in the directory of the rule sources; writes .rules, "
        ".rules.v2 and pd-combined-compiled there; --seed: a database of its own rules, no .rules)\n");
  }
  if (hs_valid_platform() != HS_SUCCESS) die("[0449] Hyperscan does not run on this machine\n");
  // One run at a time in a directory: no run removes or installs another's
  // temporary files.
  hold_directory_lock(".");
  // A run killed while writing leaves its temporary files behind.
  remove_temporaries();
  if (!seed) return bound_main();

  Region* region = ovra_sizing_arena_new(kArenaSize);
  GlobalData* root = build_storage(region);
  if (root == nullptr) die("[0441] Something wrong on rule sources reading\n");

  const DbPlan plan = plan_database(root, region, read_lines("exclude_files_list"));
  for (const SkippedRule& s : plan.skipped) {
    std::fprintf(stderr, "[0442] Rule %lld left out of the database: %s\n", static_cast<long long>(s.id), s.reason.c_str());
  }
  const DbBytes db = write_database(plan);
  if (!db.error.empty()) die("[0443] Can't compile the database: %s\n", db.error.c_str());

  const DbBytes exclude = compile_exclude_list(plan.exclude_suffixes);
  if (!exclude.error.empty()) die("[0447] Can't compile the exclude list: %s\n", exclude.error.c_str());

  write_or_die(kDatabaseTmp, db.bytes);
  const int32_t rc = check_written(kDatabaseTmp, false);
  if (rc != OVRA_DB_OK) fail("[0448] The written database is refused by the loader (status %d)\n", rc);
  if (!exclude.bytes.empty()) write_or_die(kExcludeTmp, exclude.bytes);
  install(kDatabaseTmp, ".rules.v2");
  if (!exclude.bytes.empty()) install(kExcludeTmp, "pd-combined-compiled");
  std::printf("[0444] Database written: %zu rules, %zu functions, %zu rules left out, %zu bytes\n",
              plan.rules.size(), plan.sets.size(), plan.skipped.size(), db.bytes.size());
  std::free(region);
  return 0;
}
