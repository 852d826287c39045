// Reader sections and the release of replaced records.
//
// What is published is a Publication: the record and the candidate filter
// built for it once, here, so that a search need not build one. A reader
// section takes the publication pointer and uses record and filter together.
// The record pointer is also kept alone (for ovra_db_markers_get, and for a
// caller's record whose publication could not be allocated).
//
// Each thread that reads owns a reader slot (its own cache line, in a list
// that only grows; a slot is given back when its thread exits and reused by
// the next thread that needs one, so the list is as long as the most threads
// that ever read at once). A section stores into its own slot the publication
// generation it saw, then loads the pointer; leaving stores 0. No locked
// instruction and no shared cache line is written.
//
// Publishing stores the new pointers, then advances the generation to r and
// tags the replaced publication (with its record, when a reload allocated
// it) with r. Reclaiming makes every thread pass a full memory barrier, then
// reads all slots: a publication tagged r is released when every slot is idle
// or holds a generation of at least r.
//
// Why that is enough. (1) A slot holding g >= r: its section read the
// generation after it became r (acquire, pairing with the release store that
// follows the pointer stores), so its pointer loads see the replacement and it
// cannot hold the record. A replaced publication is never published again. (2) A slot read as idle or holding g < r by a
// reclaim whose barrier follows the replacement: slot store, barrier, pointer
// load on the reader side against pointer store, barrier, slot load on the
// writer side is the store-buffer (Dekker) pattern, so either the writer sees
// the reader's slot store (g < r: the record is kept) or the reader's pointer
// load sees the replacement. (3) An idle slot was written with a release
// store after the section's last use of its record, and read with acquire,
// so those uses happen before the release. (4) A slot reused by a new section
// stores its generation with release, so the same holds for the section
// before it.
//
// The barrier on the reader side is free: the publishing side registers for
// the kernel's expedited private membarrier, which runs a full barrier on
// every CPU executing a thread of the process, so readers need only keep the
// compiler from reordering. Where the kernel refuses it, readers execute a
// sequentially consistent fence and the publisher one of its own (still no
// shared counter). The switch happens at most once, in the first publication,
// before the first reclaim reads a slot.
//
// A thread that cannot get a slot (out of memory, or reading while its
// thread-local storage is torn down) counts itself in one shared overflow
// counter; while that is non-zero nothing is released.
//
// Memory stays bounded: a record is released by the first reclaim (every
// publication and every reload, changed or not) after the sections that began
// before its replacement have ended; shutdown releases what is left.
#include "runtime/markers/marker_publish.h"

#include <atomic>
#include <cstring>
#include <new>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/markers/marker_filter.h"

struct alignas(64) ReaderSlot {
  std::atomic<uint64_t> entered{0};  // 0 idle, else the generation at entry
  std::atomic<bool> taken{true};
  ReaderSlot* next = nullptr;  // fixed before the slot is listed
  unsigned depth = 0;          // owner thread only
};

struct OwnedRecord;

// One publication: a record and the candidate filter built for it, so that a
// search need not build one. Never changed while it can be read.
struct Publication {
  const MarkerSet* set;
  SearchFilter filter;
  OwnedRecord* owner;  // the record's wrapper when a reload allocated it
  Publication* next = nullptr;
  uint64_t retired_at = 0;  // the generation its replacement started
  Publication(const MarkerSet* s, OwnedRecord* o) : set(s), filter(s), owner(o) {}
};

// A record allocated by a reload, with room for its publication. The set
// comes first so that the MarkerSet pointer and the wrapper are
// interconvertible.
struct OwnedRecord {
  MarkerSet set;
  alignas(Publication) unsigned char publication[sizeof(Publication)];
};
static_assert(std::is_standard_layout_v<OwnedRecord>);
static_assert(offsetof(OwnedRecord, set) == 0);

namespace {

// The record in force, and its publication (null when nothing is published,
// or when memory for a caller's record's publication was short: readers then
// take the record alone and build the filter themselves).
std::atomic<const MarkerSet*> g_published{nullptr};
std::atomic<const Publication*> g_publication{nullptr};
std::atomic<uint64_t> g_generation{1};
std::atomic<ReaderSlot*> g_slots{nullptr};
std::atomic<uint64_t> g_overflow{0};
std::atomic<bool> g_asymmetric{false};

// Writer-side state: touched only by serialized publications.
int g_membarrier = 0;  // 0 not tried, 1 registered, 2 refused
Publication* g_current = nullptr;  // the publication in force, if any
Publication* g_retired = nullptr;
std::atomic<size_t> g_retired_count{0};

#if defined(__SANITIZE_THREAD__)
#define OVRA_MARKERS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OVRA_MARKERS_TSAN 1
#endif
#endif

#if defined(OVRA_MARKERS_TSAN)
std::atomic<uint64_t> g_fence{0};
#endif

// A full fence. ThreadSanitizer does not model fences, so its builds use a
// sequentially consistent read-modify-write of one shared word instead, which
// orders at least as strongly and which it does see.
inline void full_fence() {
#if defined(OVRA_MARKERS_TSAN)
  g_fence.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

long membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

void use_asymmetric_barrier() {
  if (g_membarrier != 0) return;
  g_membarrier = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 ? 1 : 2;
  if (g_membarrier == 1) g_asymmetric.store(true, std::memory_order_seq_cst);
}

// A full barrier in every thread. False when it could not be had.
bool barrier_everywhere() {
  full_fence();
  if (g_membarrier != 1) return true;  // readers fence themselves
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  // Readers no longer fence, so without the barrier nothing may be released;
  // registering again (the kernel may have dropped it) is worth one try.
  return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
         membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
}

thread_local ReaderSlot* t_slot = nullptr;
thread_local bool t_gone = false;

// Gives the slot back when its thread exits.
struct SlotOwner {
  ~SlotOwner() {
    t_gone = true;
    if (t_slot == nullptr) return;
    t_slot->depth = 0;
    t_slot->entered.store(0, std::memory_order_release);
    t_slot->taken.store(false, std::memory_order_release);
    t_slot = nullptr;
  }
};
thread_local SlotOwner t_owner;

ReaderSlot* take_slot() {
  if (t_gone) return nullptr;
  ReaderSlot* s = nullptr;
  for (ReaderSlot* p = g_slots.load(std::memory_order_acquire); p != nullptr && s == nullptr; p = p->next) {
    bool free = false;
    if (p->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) s = p;
  }
  if (s == nullptr) {
    s = new (std::nothrow) ReaderSlot();
    if (s == nullptr) return nullptr;
    ReaderSlot* head = g_slots.load(std::memory_order_relaxed);
    do s->next = head;
    while (!g_slots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  }
  (void)&t_owner;  // registers the give-back at thread exit
  t_slot = s;
  return s;
}

}  // namespace

MarkersReader::MarkersReader() {
  ReaderSlot* s = t_slot;
  if (s == nullptr) s = take_slot();
  slot_ = s;
  if (s == nullptr) {
    g_overflow.fetch_add(1, std::memory_order_seq_cst);
  } else if (s->depth++ == 0) {
    const bool asymmetric = g_asymmetric.load(std::memory_order_acquire);
    s->entered.store(g_generation.load(std::memory_order_acquire), std::memory_order_release);
    if (asymmetric)
      std::atomic_signal_fence(std::memory_order_seq_cst);
    else
      full_fence();
  }
  const Publication* p = g_publication.load(std::memory_order_seq_cst);
  if (p != nullptr) {
    set_ = p->set;
    filter_ = &p->filter;
  } else {
    set_ = g_published.load(std::memory_order_seq_cst);
    filter_ = nullptr;
  }
}

MarkersReader::~MarkersReader() {
  if (slot_ == nullptr)
    g_overflow.fetch_sub(1, std::memory_order_release);
  else if (--slot_->depth == 0)
    slot_->entered.store(0, std::memory_order_release);
}

MarkerSet* markers_new_record() {
  OwnedRecord* r = new (std::nothrow) OwnedRecord();
  return r != nullptr ? &r->set : nullptr;
}

void markers_delete_record(MarkerSet* record) { delete reinterpret_cast<OwnedRecord*>(record); }

namespace {

void release(Publication* p) {
  OwnedRecord* owner = p->owner;
  if (owner == nullptr) {
    delete p;
    return;
  }
  p->~Publication();
  delete owner;
}

}  // namespace

const MarkerSet* markers_published() { return g_published.load(std::memory_order_acquire); }

void markers_reclaim_locked() {
  if (g_retired == nullptr || !barrier_everywhere()) return;
  if (g_overflow.load(std::memory_order_acquire) != 0) return;
  uint64_t oldest = UINT64_MAX;
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    const uint64_t g = s->entered.load(std::memory_order_acquire);
    if (g != 0 && g < oldest) oldest = g;
  }
  Publication** link = &g_retired;
  while (*link != nullptr) {
    Publication* r = *link;
    if (r->retired_at <= oldest) {
      *link = r->next;
      release(r);
      g_retired_count.fetch_sub(1, std::memory_order_relaxed);
    } else {
      link = &r->next;
    }
  }
}

void markers_publish_locked(const MarkerSet* set, MarkerSet* owned) {
  use_asymmetric_barrier();
  Publication* p = nullptr;
  if (owned != nullptr) {
    OwnedRecord* o = reinterpret_cast<OwnedRecord*>(owned);
    p = new (o->publication) Publication(set, o);
  } else if (set != nullptr) {
    p = new (std::nothrow) Publication(set, nullptr);
  }
  g_published.store(set, std::memory_order_seq_cst);
  g_publication.store(p, std::memory_order_seq_cst);
  if (g_current != nullptr) {
    const uint64_t r = g_generation.load(std::memory_order_relaxed) + 1;
    g_generation.store(r, std::memory_order_seq_cst);
    g_current->retired_at = r;
    g_current->next = g_retired;
    g_retired = g_current;
    g_retired_count.fetch_add(1, std::memory_order_relaxed);
  }
  g_current = p;
  markers_reclaim_locked();
}

size_t markers_reader_slots() {
  size_t n = 0;
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) n++;
  return n;
}

size_t markers_retired_count() { return g_retired_count.load(std::memory_order_relaxed); }
