// Database write markers: startup, reload and shutdown of the set in force,
// the one-shot warning, info and status texts. The work is done by the units
// beside this one: marker_set (building a set), markers_file (reading the
// file), marker_publish (publication and release of records, reader
// sections), marker_filter and marker_search (the search).
#include "runtime/markers/db_markers.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <sched.h>

namespace {

// Zero-initialised, padding included, so it can be compared with memcmp.
MarkerSet g_builtin;

std::atomic<uint32_t> g_source{OVRA_MARKERS_SOURCE_NONE};
std::atomic<uint32_t> g_last_status{0};
std::atomic<int> g_warning{0};
std::atomic<int> g_guard{0};

// Writer-side state: touched only while the reload guard is held.
bool g_identity_known = false;
MarkersFileId g_identity;
std::atomic<size_t> g_file_reads{0};

bool guard_try_take() { return g_guard.exchange(1, std::memory_order_acquire) == 0; }

void guard_take_waiting() {
  while (!guard_try_take()) sched_yield();
}

void guard_release() { g_guard.store(0, std::memory_order_release); }

uint32_t source_of(const MarkerSet* set) {
  if (set == nullptr) return OVRA_MARKERS_SOURCE_NONE;
  return set == &g_builtin ? OVRA_MARKERS_SOURCE_BUILTIN : OVRA_MARKERS_SOURCE_FILE;
}

// Startup without a path. REQUIRES: guard.
uint32_t startup_locked() {
  g_identity_known = false;
  MarkerSet fresh;
  memset(&fresh, 0, sizeof(fresh));
  uint32_t st = ovra_db_markers_build(&fresh, kMarkersBuiltinTable, kMarkersBuiltinCount);
  if (st != OVRA_MARKERS_OK) {
    markers_publish_locked(nullptr, nullptr);
    ovra_db_markers_clear(&g_builtin);
    g_source.store(OVRA_MARKERS_SOURCE_NONE, std::memory_order_relaxed);
    g_last_status.store(st, std::memory_order_relaxed);
    g_warning.store(0, std::memory_order_relaxed);
    return st;
  }
  // The built-in record is written only when it differs, that is when it has
  // never been built or was zeroed by shutdown; a published one is never
  // written, so a repeated startup cannot disturb readers.
  if (memcmp(&g_builtin, &fresh, sizeof(fresh)) != 0) {
    if (markers_published() == &g_builtin) markers_publish_locked(nullptr, nullptr);
    memcpy(&g_builtin, &fresh, sizeof(fresh));
  }
  markers_publish_locked(&g_builtin, nullptr);
  g_source.store(OVRA_MARKERS_SOURCE_BUILTIN, std::memory_order_relaxed);
  g_last_status.store(OVRA_MARKERS_NO_FILE, std::memory_order_relaxed);
  g_warning.store(0, std::memory_order_relaxed);
  return OVRA_MARKERS_NO_FILE;
}

// Reload. REQUIRES: guard.
uint32_t reload_locked(const char* path) {
  if (markers_published() == nullptr) startup_locked();
  const uint32_t last = g_last_status.load(std::memory_order_relaxed);
  uint32_t st;
  MarkersFileId id;
  int err = path == nullptr ? ENOENT : markers_lstat(path, &id);
  if (err != 0) {
    st = (err == ENOENT || err == ENOTDIR) ? OVRA_MARKERS_NO_FILE : OVRA_MARKERS_CANNOT_OPEN;
    g_identity_known = false;
    if (st == OVRA_MARKERS_NO_FILE &&
        g_source.load(std::memory_order_relaxed) == OVRA_MARKERS_SOURCE_FILE) {
      bool builtin = g_builtin.ready == 1;
      markers_publish_locked(builtin ? &g_builtin : nullptr, nullptr);
      g_source.store(builtin ? OVRA_MARKERS_SOURCE_BUILTIN : OVRA_MARKERS_SOURCE_NONE,
                     std::memory_order_relaxed);
    }
  } else {
    if (g_identity_known && ovra_db_markers_same_file(&g_identity, &id)) {
      markers_reclaim_locked();
      return last;
    }
    g_identity = id;
    g_identity_known = true;
    MarkerSet* rec = markers_new_record();
    char* buf = new (std::nothrow) char[OVRA_MARKERS_READ_BUFFER];
    if (rec == nullptr || buf == nullptr) {
      st = OVRA_MARKERS_NO_MEMORY;
    } else {
      size_t n = 0;
      g_file_reads.fetch_add(1, std::memory_order_relaxed);
      st = ovra_db_markers_read(path, buf, OVRA_MARKERS_READ_BUFFER, &n, &id);
      if (st == OVRA_MARKERS_OK) st = ovra_db_markers_parse(rec, buf, n);
    }
    if (st == OVRA_MARKERS_OK) {
      markers_publish_locked(rec, rec);
      g_source.store(OVRA_MARKERS_SOURCE_FILE, std::memory_order_relaxed);
      rec = nullptr;
    }
    if (rec != nullptr) markers_delete_record(rec);
    delete[] buf;
  }
  // Failures that may be passing (open, read, memory) are retried next time;
  // a file that is plainly bad is not read again until it changes.
  if (st == OVRA_MARKERS_CANNOT_OPEN || st == OVRA_MARKERS_READ_ERROR || st == OVRA_MARKERS_NO_MEMORY)
    g_identity_known = false;
  if (st == OVRA_MARKERS_OK)
    g_warning.store(0, std::memory_order_relaxed);
  else if (st != OVRA_MARKERS_NO_FILE && st != last)
    g_warning.store(1, std::memory_order_relaxed);
  g_last_status.store(st, std::memory_order_relaxed);
  return st;
}

}  // namespace

size_t markers_file_reads() { return g_file_reads.load(std::memory_order_relaxed); }

extern "C" uint32_t ovra_db_markers_startup(const char* path) {
  if (!guard_try_take()) return g_last_status.load(std::memory_order_relaxed);
  uint32_t st = startup_locked();
  if (st == OVRA_MARKERS_NO_FILE && path != nullptr) st = reload_locked(path);
  guard_release();
  return st;
}

extern "C" uint32_t ovra_db_markers_reload(const char* path) {
  if (!guard_try_take()) return g_last_status.load(std::memory_order_relaxed);
  uint32_t st = reload_locked(path);
  guard_release();
  return st;
}

extern "C" void ovra_db_markers_shutdown(void) {
  guard_take_waiting();
  markers_publish_locked(nullptr, nullptr);
  // Readers are gone by contract; a reclaim pass now frees every retired
  // record, and one a straggler still held would stay listed, not freed.
  markers_reclaim_locked();
  memset(&g_builtin, 0, sizeof(g_builtin));
  g_source.store(OVRA_MARKERS_SOURCE_NONE, std::memory_order_relaxed);
  g_last_status.store(0, std::memory_order_relaxed);
  g_warning.store(0, std::memory_order_relaxed);
  g_identity_known = false;
  guard_release();
}

extern "C" int ovra_db_markers_take_warning(void) {
  int expected = 1;
  return g_warning.compare_exchange_strong(expected, 0, std::memory_order_acq_rel) ? 1 : 0;
}

extern "C" void ovra_db_markers_info(MarkersInfo* info) {
  if (info == nullptr) return;
  MarkersReader reader;
  info->source = g_source.load(std::memory_order_relaxed);
  info->last_status = g_last_status.load(std::memory_order_relaxed);
  info->literal_count = reader.set() != nullptr ? reader.set()->literal_count : 0;
  info->owned_count = reader.set() != nullptr ? reader.set()->owned_count : 0;
}

extern "C" const char* ovra_db_markers_status_str(uint32_t code) {
  static const char* const kText[] = {
      "ok",
      "no file",
      "cannot be opened",
      "not a regular file",
      "not owned by root",
      "group- or world-writable",
      "larger than 32768 bytes",
      "read error",
      "contains a NUL byte",
      "missing or unsupported format header",
      "no literals",
      "literal longer than 32 bytes",
      "more than 64 literals",
      "literal with a leading or trailing blank",
      "worst-case scan cost over the budget",
      "more than 8 literals sharing one first byte",
      "invalid exclude entry (exclude <column> <key-prefix>, at most 64 of at most 128 bytes)",
      "out of memory",
  };
  return code < sizeof(kText) / sizeof(kText[0]) ? kText[code] : "unknown error";
}

extern "C" const MarkerSet* ovra_db_markers_get(void) { return markers_published(); }

extern "C" void ovra_db_markers_publish(const MarkerSet* set) {
  guard_take_waiting();
  markers_publish_locked(set, nullptr);
  g_source.store(source_of(set), std::memory_order_relaxed);
  guard_release();
}
