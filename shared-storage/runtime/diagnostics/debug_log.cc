// The debug log and the parameter printers. Every message opens the file,
// appends with one write() and closes it: the file name is predictable
// ("<base>.<pid>"), so it is opened without following a symbolic link and
// created readable by its owner only, and O_APPEND keeps every message whole
// even when another process writes the same file.
#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/args/params.h"
#include "runtime/diagnostics/diagnostics.h"

namespace {

constexpr size_t kNameSize = 4096;

// Appends `text` to out (capacity bytes, used *n), writing every line end or
// carriage return as a backslash and a letter so that a message cannot start
// a log line of its own.
void append_escaped(char* out, size_t capacity, size_t* n, const char* text) {
  for (const char* p = text; *p != '\0' && *n < capacity; ++p) {
    if (*p == '\n' || *p == '\r') {
      if (*n + 2 > capacity) break;
      out[(*n)++] = '\\';
      out[(*n)++] = *p == '\n' ? 'n' : 'r';
    } else {
      out[(*n)++] = *p;
    }
  }
}

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

int write_message(const char* base, int mode, const char* message) {
  char name[kNameSize];
  if (!ovra_internal::debug_log_name(base, name, sizeof name)) return 0;
  const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                                  O_NONBLOCK, 0600);
  if (fd < 0) return 0;
  // Not a regular file (a FIFO or device put there): write nothing.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  // Timestamp, the escaped message and a line end.
  static char line[64 + 2 * kDebugMessageSize + 2];
  size_t n = 0;
  if (mode == 1 || mode == 2) {
    n = static_cast<size_t>(std::snprintf(line, 64, "[%lld.%lld] ", static_cast<long long>(tv.tv_sec),
                                          static_cast<long long>(tv.tv_usec / 1000)));
  }
  append_escaped(line, sizeof line - 1, &n, message);
  if (mode != 0 && mode != 2) line[n++] = '\n';
  write_all(fd, line, n);
  ::close(fd);
  return 0;
}

}  // namespace

bool ovra_internal::debug_log_name(const char* base, char* out, size_t size) {
  if (base == nullptr || out == nullptr || size == 0) return false;
  const int n = std::snprintf(out, size, "%s.%d", base, static_cast<int>(::getpid()));
  return n > 0 && static_cast<size_t>(n) < size;
}

extern "C" int ovra_write_debug_log(const char* base, int mode, const char* format, ...) {
  if (base == nullptr || format == nullptr) return 0;
  char message[kDebugMessageSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  return write_message(base, mode, message);
}

// One line in one write: the timestamp, "FUNC PARAMS <func>:" and every value
// followed by ",", the same bytes as a mode 2 header, mode 0 values and a
// mode 3 end would give, but never split by another writer.
namespace {

struct LineBuilder {
  char text[kDebugMessageSize];
  size_t n = 0;
  void add(const char* s, size_t len) {
    const size_t room = sizeof text - 1 - n;
    const size_t k = len < room ? len : room;
    std::memcpy(text + n, s, k);
    n += k;
    text[n] = '\0';
  }
  void add(const char* s) { add(s, std::strlen(s)); }
};

}  // namespace

extern "C" void ovra_print_params(const ParamList* list, const char* func, const char* base) {
  if (list == nullptr || base == nullptr) return;
  LineBuilder line;
  line.add("FUNC PARAMS ");
  line.add(func != nullptr ? func : "(null)");
  line.add(":");
  for (const ParamValue* v = list->head; v != nullptr; v = v->next) {
    line.add(v->value != nullptr ? v->value : "(null)");
    line.add(",");
  }
  write_message(base, 1, line.text);
}

extern "C" void ovra_print_params_new(const char* func, const char* base) {
  if (base == nullptr || ovra_get_params_new_numb() == 0) return;
  LineBuilder line;
  line.add("FUNC PARAMS ");
  line.add(func != nullptr ? func : "(null)");
  line.add(":");
  int32_t cursor = 0;
  int32_t length = 0;
  while (const char* value = ovra_get_params_new(&cursor, &length)) {
    // The text ends at its first NUL, as "%s" would print it.
    line.add(value, strnlen(value, static_cast<size_t>(length)));
    line.add(",");
  }
  write_message(base, 1, line.text);
}

int stat_wrap(const char* path, struct stat* st) { return ::stat(path, st); }
