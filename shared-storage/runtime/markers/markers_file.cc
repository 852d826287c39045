// The markers file: identity, the guarded read and the parser.
#include "runtime/markers/markers_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kHeader[] = "ovra-db-markers 1";
constexpr size_t kHeaderLen = sizeof(kHeader) - 1;

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

void identity_from_stat(const struct stat& st, MarkersFileId* id) {
  memset(id, 0, sizeof(*id));
  id->device = st.st_dev;
  id->inode = st.st_ino;
  id->size = st.st_size;
  id->uid = st.st_uid;
  id->gid = st.st_gid;
  id->mode = st.st_mode;
  id->mtime_sec = st.st_mtim.tv_sec;
  id->mtime_nsec = st.st_mtim.tv_nsec;
  id->ctime_sec = st.st_ctim.tv_sec;
  id->ctime_nsec = st.st_ctim.tv_nsec;
}

}  // namespace

int markers_lstat(const char* path, MarkersFileId* id) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno;
  identity_from_stat(st, id);
  return 0;
}

extern "C" uint32_t ovra_db_markers_file_id(const char* path, MarkersFileId* id) {
  if (id == nullptr) return OVRA_MARKERS_CANNOT_OPEN;
  memset(id, 0, sizeof(*id));
  if (path == nullptr) return OVRA_MARKERS_NO_FILE;
  const int err = markers_lstat(path, id);
  if (err == 0) return OVRA_MARKERS_OK;
  memset(id, 0, sizeof(*id));
  return (err == ENOENT || err == ENOTDIR) ? OVRA_MARKERS_NO_FILE : OVRA_MARKERS_CANNOT_OPEN;
}

// The markers file, as ovra_db_markers_parse reads it. Text, one item a line;
// blanks are spaces and tabs.
//
//   item       form                                      refused with (limit)
//   file       the whole file                            OVRA_MARKERS_TOO_LARGE over
//                                                        32768 bytes (by the read)
//              no NUL byte anywhere                      OVRA_MARKERS_HAS_NUL
//   line       bytes up to "\n" or the end of the data;
//              one "\r" just before the "\n" is dropped
//   blank      empty, or only blanks                     skipped, anywhere
//   comment    optional blanks, "#", anything            skipped, anywhere (a "#"
//                                                        later in an entry is data)
//   header     "ovra-db-markers 1" exactly, no blanks     OVRA_MARKERS_BAD_HEADER when
//              around it: the first line that is         another line comes first or
//              neither blank nor comment                 there is none
//   entry      every later line that is neither blank    OVRA_MARKERS_BLANK_EDGE when
//              nor comment; no blank at either end       it starts or ends with one
//   exclude    "exclude", blanks, a column (no blanks),  OVRA_MARKERS_BAD_EXCLUDE: an
//              blanks, the key prefix (the rest of the   empty column or prefix,
//              line, inner blanks kept); case kept       column + prefix over 128
//                                                        bytes, a 65th entry
//   literal    any other entry, inner blanks kept,       OVRA_MARKERS_LITERAL_TOO_LONG
//              stored lower-cased (ASCII); a repeat      over 32 bytes;
//              (compared lower-cased) is dropped         OVRA_MARKERS_TOO_MANY_LITERALS
//                                                        at a 65th distinct one
//   set        at least one literal                      OVRA_MARKERS_NO_LITERALS
//              at most 8 literals per first byte         OVRA_MARKERS_BYTE_CROWDED
//              scan cost at most 32: per first byte,     OVRA_MARKERS_OVER_BUDGET
//              the largest sum, over one literal, of
//              its common prefix length with each
//              literal of that byte (itself included)
//
// "exclude" alone is a literal; so is a second header line. The first broken
// line ends the parse with its status and the set is left cleared (not ready).
extern "C" uint32_t ovra_db_markers_parse(MarkerSet* set, const char* data, size_t length) {
  ovra_db_markers_clear(set);  // first, so that no failure leaves an old set ready
  if (length != 0 && memchr(data, 0, length) != nullptr) return OVRA_MARKERS_HAS_NUL;
  bool header = false;
  size_t pos = 0;
  while (pos < length) {
    const char* line = data + pos;
    const char* nl = static_cast<const char*>(memchr(line, '\n', length - pos));
    size_t n = nl != nullptr ? static_cast<size_t>(nl - line) : length - pos;
    pos += n + (nl != nullptr ? 1 : 0);
    if (n > 0 && line[n - 1] == '\r') n--;
    size_t b = 0;
    while (b < n && is_blank(line[b])) b++;
    if (b == n || line[b] == '#') continue;
    if (!header) {
      if (n != kHeaderLen || memcmp(line, kHeader, kHeaderLen) != 0) return OVRA_MARKERS_BAD_HEADER;
      header = true;
      continue;
    }
    if (is_blank(line[0]) || is_blank(line[n - 1])) return OVRA_MARKERS_BLANK_EDGE;
    uint32_t st;
    if (n > 8 && memcmp(line, "exclude", 7) == 0 && is_blank(line[7])) {
      size_t i = 7;
      while (i < n && is_blank(line[i])) i++;
      const size_t column = i;
      while (i < n && !is_blank(line[i])) i++;
      const size_t column_len = i - column;
      while (i < n && is_blank(line[i])) i++;
      st = ovra_db_markers_add_owned(set, line + column, column_len, line + i, n - i);
    } else {
      st = ovra_db_markers_add(set, line, n);
    }
    if (st != OVRA_MARKERS_OK) return st;
  }
  if (!header) return OVRA_MARKERS_BAD_HEADER;
  return ovra_db_markers_finalize(set);
}

extern "C" int ovra_db_markers_same_file(const MarkersFileId* a, const MarkersFileId* b) {
  return a->device == b->device && a->inode == b->inode && a->size == b->size && a->uid == b->uid &&
         a->gid == b->gid && a->mode == b->mode && a->mtime_sec == b->mtime_sec &&
         a->mtime_nsec == b->mtime_nsec && a->ctime_sec == b->ctime_sec &&
         a->ctime_nsec == b->ctime_nsec;
}

extern "C" uint32_t ovra_db_markers_read(const char* path, char* buffer, size_t buffer_size,
                              size_t* length_read, const MarkersFileId* expected) {
  // Non-blocking so that a FIFO put in the file's place cannot stall the
  // worker; no-follow so that a link cannot point the reader elsewhere.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OVRA_MARKERS_NO_FILE;
    if (errno == ELOOP) return OVRA_MARKERS_NOT_REGULAR;
    return OVRA_MARKERS_CANNOT_OPEN;
  }
  struct stat st;
  uint32_t status = OVRA_MARKERS_OK;
  MarkersFileId before;
  if (fstat(fd, &st) != 0) {
    status = OVRA_MARKERS_CANNOT_OPEN;
  } else {
    identity_from_stat(st, &before);
    if (!S_ISREG(st.st_mode))
      status = OVRA_MARKERS_NOT_REGULAR;
    else if (st.st_uid != 0)
      status = OVRA_MARKERS_NOT_ROOT;
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      status = OVRA_MARKERS_WRITABLE;
    else if (st.st_size < 0 || st.st_size > OVRA_MARKERS_MAX_FILE)
      status = OVRA_MARKERS_TOO_LARGE;
    else if (expected != nullptr && !ovra_db_markers_same_file(expected, &before))
      status = OVRA_MARKERS_READ_ERROR;
  }
  if (status != OVRA_MARKERS_OK) {
    close(fd);
    return status;
  }
  size_t total = 0;
  while (total < buffer_size) {
    ssize_t r = read(fd, buffer + total, buffer_size - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      status = OVRA_MARKERS_READ_ERROR;
      break;
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  if (status == OVRA_MARKERS_OK && total == buffer_size) status = OVRA_MARKERS_TOO_LARGE;
  if (status == OVRA_MARKERS_OK) {
    MarkersFileId after;
    if (fstat(fd, &st) != 0) {
      status = OVRA_MARKERS_READ_ERROR;
    } else {
      identity_from_stat(st, &after);
      if (!ovra_db_markers_same_file(&before, &after) || after.size != static_cast<int64_t>(total))
        status = OVRA_MARKERS_READ_ERROR;
    }
  }
  close(fd);
  if (length_read != nullptr) *length_read = total;
  return status;
}
