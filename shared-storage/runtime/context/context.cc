// Request context: server variables, the prepared buffer and the open-read
// test. All state is process-wide, unlocked, used by the thread serving the
// request; the prepared buffer is one static block and never allocates.
#include "runtime/context/context.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "layout/rule_ids.h"
#include "runtime/args/params.h"

extern char** environ;

namespace {

// ---- server-variable names -------------------------------------------------------------

constexpr const char* kServerNames[] = {
    "HTTP_HOST",        "SCRIPT_URI",         "SERVER_NAME",         "SERVER_PORT",
    "REMOTE_ADDR",      "SCRIPT_NAME",        "REQUEST_URI",         "QUERY_STRING",
    "DOCUMENT_ROOT",    "REQUEST_SCHEME",     "REQUEST_METHOD",      "PHPE_SCRIPT_URI",
    "HTTP_TEST_SUITE",  "SCRIPT_FILENAME",    "PHPE_REQUEST_URI",    "PHPE_SERVER_NAME",
    "HTTP_JENKINS_JOB", "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH",  "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_SCHEME",
};
// The shortest name, HTTP_HOST, has 9 characters. Lengths outside these bounds are turned away
// before any hashing.
constexpr size_t kMinName = 9;
constexpr size_t kMaxName = 20;
constexpr uint32_t kHashSlots = 37;

// A byte that is not listed weighs 37, which alone pushes the hash past the last slot, 36. A name
// with such a byte at a hashed position is therefore rejected without a comparison.
constexpr uint32_t weight(unsigned char c) {
  switch (c) {
    case 'A': case 'D': case 'I': case 'N': return 15;
    case 'U': return 7;
    case 'O': return 6;
    case 'C': case 'S': return 5;
    case 'J': case 'M': return 3;
    case 'R': return 2;
    case 'T': case '_': return 1;
    case 'E': case 'H': return 0;
    default: return 37;
  }
}

// Candidate name per hash value; the hash separates the 21 names (a test
// checks that every name lands in its own slot).
struct Candidates {
  // A slot stays null when no name hashes to it. If two names shared a hash, only the later one
  // could be found, so a change to kServerNames may need new weights.
  const char* slot[kHashSlots] = {};
  Candidates() {
    for (const char* name : kServerNames) {
      const uint32_t h = _ovra_env_filter_hash(name, std::strlen(name));
      if (h < kHashSlots) slot[h] = name;
    }
  }
};

const Candidates& candidates() {
  static const Candidates c;
  return c;
}

ParamList g_server;

// ---- prepared buffer ----------------------------------------------------------------------

constexpr int kSlots = OVRA_PREPARED_SLOTS;
constexpr int kReqSlots = OVRA_PREPARED_REQ_SLOTS;
constexpr size_t kSlotSize = OVRA_PREPARED_SLOT_SIZE;

char g_prepared[kSlots][kSlotSize];
// Slots below this count are readable. g_fixed_mark remembers an earlier count, to which the
// buffer can be cut back.
int g_prepared_count;
int g_fixed_mark;

// Returns 1 when the text is stored, 0 for null and -1 once the count has reached `limit`. Request
// and call data go through the same counter and differ only in that limit.
int add_prepared(const char* text, int limit) {
  if (text == nullptr) return 0;
  if (g_prepared_count >= limit) return -1;
  char* slot = g_prepared[g_prepared_count];
  // One byte is kept for the terminator, so longer text is cut to kSlotSize - 1 bytes. The whole
  // tail is cleared because, after a restore, a reused slot still holds the text of an earlier
  // call.
  const size_t n = strnlen(text, kSlotSize - 1);
  std::memcpy(slot, text, n);
  std::memset(slot + n, 0, kSlotSize - n);
  ++g_prepared_count;
  return 1;
}

void server_cb(const char* entry, size_t length, void*, const char*) {
  ovra_init_global_server_cb(entry, length);
}

}  // namespace

// ---- server variables -------------------------------------------------------------------------

uint32_t _ovra_env_filter_hash(const char* name, size_t length) {
  if (name == nullptr || length < 2) return UINT32_MAX;
  uint32_t h = static_cast<uint32_t>(length) + weight(static_cast<unsigned char>(name[1]));
  // Positions 10 and 13 are read only when the name reaches them. REQUEST_METHOD gives 14 for its
  // length, 0 for E, 1 for T and 15 for D, so its hash is 30.
  if (length > 10) h += weight(static_cast<unsigned char>(name[10]));
  if (length > 13) h += weight(static_cast<unsigned char>(name[13]));
  return h;
}

extern "C" const char* ovra_env_filter_check(const char* name, size_t length) {
  if (name == nullptr || length < kMinName || length > kMaxName) return nullptr;
  const uint32_t h = _ovra_env_filter_hash(name, length);
  if (h >= kHashSlots) return nullptr;
  const char* candidate = candidates().slot[h];
  // The hash only nominates a candidate, and other names can share its slot. Equal lengths are
  // required first, which keeps memcmp() inside both strings; the pointer returned is the table's
  // own terminated name, not the caller's.
  if (candidate == nullptr || std::strlen(candidate) != length) return nullptr;
  return std::memcmp(candidate, name, length) == 0 ? candidate : nullptr;
}

extern "C" int ovra_need_save_env_variable(const char* entry, size_t length) {
  if (entry == nullptr) return 0;
  const void* eq = std::memchr(entry, '=', length);
  // Without a '=' the whole entry is taken as the name; "HTTP_HOST=a" gives a name length of 9.
  const size_t name_length = eq != nullptr ? static_cast<size_t>(static_cast<const char*>(eq) - entry) : length;
  return ovra_env_filter_check(entry, name_length) != nullptr ? 1 : 0;
}

extern "C" void ovra_init_global_server_cb(const char* entry, size_t length) {
  if (ovra_need_save_env_variable(entry, length) == 0) return;
  // The length is capped before the cast, since a large size_t would not fit an int. The entry is
  // passed on whole, name and value together.
  const int n = length > OVRA_PARAM_MAX_LEN ? OVRA_PARAM_MAX_LEN : static_cast<int>(length);
  ovra_add_func_param(&g_server, entry, n);
}

extern "C" void ovra_add_value_to_global_server(const char* text, int length) {
  ovra_add_func_param(&g_server, text, length);
}

extern "C" void ovra_clean_global_server(void) {
  ovra_free_func_params(&g_server);
}

extern "C" void ovra_init_global_server_no_env(void) {
  ovra_free_func_params(&g_server);
}

extern "C" const ParamList* ovra_get_global_server(void) { return &g_server; }

extern "C" void ovra_init_global_server(void) {
  // Emptying the list first makes a repeated call replace the variables instead of appending them
  // again. The result of the fallback walk is not checked, so an unreadable file leaves the list
  // empty.
  ovra_free_func_params(&g_server);
  if (environ != nullptr) {
    iter_environ(server_cb);
  } else {
    iter_proc_self_environ(server_cb, "/proc/self/environ", nullptr);
  }
}

ssize_t slurp_file(const char* path, char** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (path == nullptr) return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  size_t capacity = 4096;
  size_t used = 0;
  // `capacity` leaves out the extra byte, so read() cannot fill it and the final NUL has room.
  char* buffer = static_cast<char*>(std::malloc(capacity + 1));
  bool ok = buffer != nullptr;
  while (ok) {
    if (used == capacity) {
      if (capacity >= kSlurpMaxBytes) {
        ok = false;
        break;
      }
      const size_t grown = capacity * 2 > kSlurpMaxBytes ? kSlurpMaxBytes : capacity * 2;
      // The result goes into a second pointer because a failed realloc() leaves the old block
      // allocated, and the exit path still has to free it.
      char* bigger = static_cast<char*>(std::realloc(buffer, grown + 1));
      if (bigger == nullptr) {
        ok = false;
        break;
      }
      buffer = bigger;
      capacity = grown;
    }
    const ssize_t n = ::read(fd, buffer + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      used += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) {
    std::free(buffer);
    return -1;
  }
  buffer[used] = '\0';
  *out = buffer;
  return static_cast<ssize_t>(used);
}

int iter_proc_self_environ(EnvEntryCallback cb, const char* path, void* arg) {
  char* data = nullptr;
  const ssize_t n = slurp_file(path, &data);
  if (n < 0) return -1;
  // slurp_file() terminates the data, so the last piece ends in a NUL too.
  const size_t total = static_cast<size_t>(n);
  size_t at = 0;
  while (at < total) {
    // For the 8 bytes "A=1", NUL, NUL, "B=2" the offsets visited are 0, 4 and 5: two entries are
    // reported, the empty piece at 4 is skipped, and the walk ends at 9. The entries point into
    // `data`, which is freed below, so a callback must copy what it keeps.
    const size_t length = strnlen(data + at, total - at);
    if (length > 0 && cb != nullptr) cb(data + at, length, arg, data + at);
    at += length + 1;
  }
  std::free(data);
  return 0;
}

void iter_environ(EnvEntryCallback cb) {
  if (environ == nullptr || cb == nullptr) return;
  for (char** e = environ; *e != nullptr; ++e) cb(*e, std::strlen(*e), nullptr, *e);
}

// ---- prepared buffer ------------------------------------------------------------------------------

extern "C" void ovra_clear_prepared_buffer(void) {
  std::memset(g_prepared, 0, sizeof g_prepared);
  g_prepared_count = 0;
  g_fixed_mark = 0;
}

extern "C" int ovra_add_prepared_buffer_req_data(const char* text) {
  return add_prepared(text, kReqSlots);
}

extern "C" int ovra_fix_prepared_buffer(void) {
  // With 3 request texts the mark becomes 3; two call texts raise the count to 5, and
  // ovra_restore_buffer_for_dynamic brings it back to 3. The order is therefore request data, fix,
  // then call data for each call.
  g_fixed_mark = g_prepared_count;
  return g_fixed_mark;
}

extern "C" int ovra_add_prepared_buffer_dyn_data(const char* text) {
  return add_prepared(text, kSlots);
}

extern "C" int ovra_restore_buffer_for_dynamic(void) {
  g_prepared_count = g_fixed_mark;
  return g_prepared_count;
}

// This is the mark itself, so fixing an empty buffer reads as 0, the same as not fixing it.
extern "C" int ovra_is_prepared_buffer_fixed(void) { return g_fixed_mark; }
extern "C" int ovra_prepared_buffer_length(void) { return g_prepared_count; }

extern "C" const char* ovra_prepared_buffer_get(int index) {
  if (index < 0 || index >= g_prepared_count) return nullptr;
  return g_prepared[index];
}

// ---- open-read test ---------------------------------------------------------------------------------

extern "C" int ovra_check_open_read(const char* func, char /*ignored*/, int recognizer,
                                    int rule_id) {
  if (recognizer != 4 || rule_id < rule_ids::kBlockFirst || rule_id > rule_ids::kBlockLast || func == nullptr) return 0;
  if (std::strcmp(func, "file_get_contents") == 0) return 1;
  // The mode is the second argument, so fopen with fewer than two parameters cannot be judged and
  // gives 0.
  if (std::strcmp(func, "fopen") != 0 || ovra_get_params_new_numb() <= 1) return 0;
  int32_t cursor = 1;
  int32_t length = 0;
  const char* mode = ovra_get_params_index_new(&cursor, &length);
  if (mode == nullptr || length < 1 || length > 2) return 0;
  if (ovra_lc(mode[0]) != 'r') return 0;
  // The conditional covers the whole "or": "r" and "rb" give 1, while "r+" gives 0. A
  // three-character mode such as "rb+" was already turned away by the length test.
  return length == 1 || mode[1] != '+' ? 1 : 0;
}
