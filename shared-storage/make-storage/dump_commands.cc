// The dump commands of the tool: mkdump makes an mmap dump of a ".rules" file
// under a temporary name, checks its checksum and renames it into place; qtest
// and test map a dump the way a worker would and check its checksum, its
// structures and (test, main dumps only) its content against the sources.
//
// Three kinds of image are dumped: the main image (".rulesdump"), the script
// list ("autorules.slistdump") and a script's rule file ("<base>.sruledump"),
// the last two written by mksbins. Their roots differ (a GlobalData, a map of
// script names, a Rule), so each is checked as the worker that maps it will
// walk it; the kind is told by the file name, as the workers find them.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "allocator/region_info.h"
#include "dumper/mmap_dump.h"
#include "make-storage/commands.h"
#include "make-storage/fail.h"
#include "make-storage/verify.h"
#include "runtime/storage/image_check.h"

namespace {
constexpr size_t kPathBuffer = 4096;

// True when `path` is a regular file. Opened without blocking: the readers
// below open with a plain open(), which waits for ever on a FIFO.
bool regular_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}
}  // namespace

int mk_mmap_dumpfile(const char* source, const char* dump) {
  char tmp[kPathBuffer];
  const int needed = std::snprintf(tmp, sizeof tmp, "%s.tmp", dump);
  if (needed < 0 || static_cast<size_t>(needed) >= sizeof tmp) {
    std::fprintf(stderr, "[0182] Name too long for a temporary dump of %s\n", dump);
    return 1;
  }
  std::printf("Create %s [%s] file... ", dump, tmp);
  std::fflush(stdout);
  // The dump is read back from the file: what a worker will map must carry
  // the checksum of what was written.
  if (!regular_file(source) || brp_create_mmap_dump(source, tmp) != 0 ||
      brp_mmap_dump_file_crc_state(tmp) != 1) {
    std::printf("fail\n");
    unlink(tmp);
    return 1;
  }
  // Installed files are readable by every worker, whatever the umask.
  chmod(tmp, 0644);
  if (std::rename(tmp, dump) != 0) {
    std::fflush(stdout);
    std::perror("rename(tmpfile, dumpfile)");
    unlink(tmp);
    return 1;
  }
  std::printf("done\n");
  return 0;
}

namespace {
// True when both names exist and are one file.
bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}
}  // namespace

int mkdump_command(const char* source, const char* dump) {
  // Both the dump and its temporary name are written over: either being the
  // source would destroy it (the temporary one while it is still being read).
  const std::string tmp = std::string(dump) + ".tmp";
  for (const char* written : {dump, tmp.c_str()}) {
    if (same_file(written, source)) die("[0222] The dump %s would replace its source %s\n", written, source);
  }
  return mk_mmap_dumpfile(source, dump);
}

namespace {

enum class DumpKind { kMain, kScriptList, kScriptRules };

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

DumpKind dump_kind(const char* dump) {
  std::string name = dump;
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name == "autorules.slistdump") return DumpKind::kScriptList;
  if (ends_with(name, ".sruledump")) return DumpKind::kScriptRules;
  return DumpKind::kMain;
}

bool structures_sound(const void* image, DumpKind kind) {
  switch (kind) {
    case DumpKind::kScriptList:
      return ovra_internal::script_list_sound(image);
    case DumpKind::kScriptRules:
      return ovra_internal::rule_file_sound(image);
    case DumpKind::kMain:
      break;
  }
  return ovra_internal::check_main_image(image) != ovra_internal::ImageCheck::kDamaged;
}

}  // namespace

int test_mmap_dumpfile(const char* dump, int quick) {
  std::printf("%s test mmap %s file... ", quick ? "quick" : "integrity", dump);
  std::fflush(stdout);
  DumpRelease release = nullptr;
  void* image = regular_file(dump) ? brp_restore_mmap_dump(dump, &release) : nullptr;
  if (image == nullptr) {
    std::printf("fail\n");
    return 1;
  }
  // A changed dump fails on its checksum; one without a checksum (made
  // elsewhere) or whose damage the checksum missed must at least be sound
  // where the checks below walk it.
  const DumpKind kind = dump_kind(dump);
  if (brp_mmap_dump_crc_state(image) < 0 || !structures_sound(image, kind)) {
    std::printf("fail\n");
    release(image);
    return 1;
  }
  // The integrity test compares the stored lists and tables with the sources
  // in the current directory; it ends the process itself on a difference. A
  // per-script image holds none of them (its source is the rules file given
  // to mksbins), so for those the integrity test is the quick one.
  if (!quick && kind == DumpKind::kMain) test_restore_data(image, nullptr);
  std::printf("success\n");
  release(image);
  return 0;
}
