// Timing counters and request statistics. Two fixed open-addressing tables
// (rules and debug timings) keep per-id nanoseconds in the order the ids were
// first seen; nothing allocates. Counting happens only while both active
// flags are set, and every entry point tests them before it reads the clock,
// so inactive counting costs two loads and a branch.
#include <time.h>

#include <cstring>

#include "runtime/diagnostics/diagnostics.h"

namespace {

// Books elapsed monotonic nanoseconds per id, and counts requests, packets and connections beside
// that. A caller takes a start with a savetimer call, does its work and passes the start to an
// add_rule call, which finds the slot of the id by hash and adds the difference. The two totals
// use a mark that moves forward on each active add, so consecutive calls book adjoining intervals.
// The request, packet and connection counts ignore the active flags.
constexpr int kSlots = OVRA_COUNTER_SLOTS;

// An entry is found by hash in slots and listed by arrival in order, whose pointers lead into
// slots of the same table, so a bytewise copy would still point at the old one. An id of 0 marks a
// free slot, which makes an all-zero table a valid empty one.
struct CounterTable {
  CounterEntry slots[kSlots];
  CounterEntry* order[kSlots];
  int count;
};

CounterTable g_rules;
CounterTable g_debug;
uint64_t g_script_total;
uint64_t g_pd_total;
int g_active_a;
int g_active_b;
uint64_t g_clock_reads;

uint64_t g_requests;
uint64_t g_request_packets;
uint64_t g_total_packets;
uint64_t g_connections;

bool active() { return g_active_a != 0 && g_active_b != 0; }

// Every clock read of the counters comes through here, so that tests can count them.
uint64_t monotonic_ns() {
  ++g_clock_reads;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int add_to(CounterTable* t, uint32_t id, uint64_t start) {
  if (!active()) return 1;
  if (t->count >= kSlots) return 0;
  // No start was taken (it is set only while active): nothing to book.
  if (start == 0 || id == 0) return 1;
  const uint64_t now = monotonic_ns();
  uint32_t at = ovra_counter_saver_hash_long(id);
  // A free slot exists: count < kSlots.
  while (t->slots[at].id != id && t->slots[at].id != 0) at = (at + 1) & (kSlots - 1);
  CounterEntry* e = &t->slots[at];
  if (e->id == 0) {
    e->id = id;
    t->order[t->count++] = e;
  }
  e->total += now > start ? now - start : 0;
  return 1;
}

const CounterEntry* index_of(const CounterTable* t, int position) {
  if (!active() || position < 0 || position >= t->count) return nullptr;
  return t->order[position];
}

// The cursor starts at 0 and moves only when an entry is returned. At the end it stays equal to
// the count, so an entry added later is still found by the next call.
const CounterEntry* iterate(const CounterTable* t, int* cursor) {
  if (cursor == nullptr) return nullptr;
  const CounterEntry* e = index_of(t, *cursor);
  if (e != nullptr) ++*cursor;
  return e;
}

void add_total(uint64_t* total, uint64_t* mark) {
  if (!active() || mark == nullptr) return;
  const uint64_t now = monotonic_ns();
  if (*mark != 0 && now > *mark) *total += now - *mark;
  *mark = now;
}

}  // namespace

uint64_t ovra_internal::counter_clock_reads() { return g_clock_reads; }

// The exported name is kept for the hosts that call it; it reads the monotonic
// clock, not the processor's time-stamp counter.
extern "C" uint64_t ovra_rdtsc(void) { return monotonic_ns(); }

extern "C" void ovra_counter_saver_set_active(int a, int b) {
  g_active_a = a;
  g_active_b = b;
}

extern "C" int ovra_counter_saver_is_active(void) { return active() ? 1 : 0; }

// Works only while counting is active, so the flags must be set first. The flags, the number of
// clock reads and the request statistics keep their values.
extern "C" void ovra_counter_saver_reset(void) {
  if (!active()) return;
  std::memset(static_cast<void*>(&g_rules), 0, sizeof g_rules);
  std::memset(static_cast<void*>(&g_debug), 0, sizeof g_debug);
  g_script_total = 0;
  g_pd_total = 0;
}

extern "C" void ovra_counter_saver_savetimer(uint64_t* start) {
  if (active() && start != nullptr) *start = monotonic_ns();
}

extern "C" void ovra_counter_saver_savetimer_alltime(uint64_t* start) {
  if (start != nullptr) *start = monotonic_ns();
}

extern "C" uint64_t ovra_counter_saver_get_differ(uint64_t start) {
  if (start == 0) return 0;
  const uint64_t now = monotonic_ns();
  return now > start ? now - start : 0;
}

extern "C" int ovra_counter_saver_add_rule(uint32_t id, uint64_t start) {
  return add_to(&g_rules, id, start);
}

extern "C" int ovra_dbgcounter_saver_add_rule(uint32_t id, uint64_t start) {
  return add_to(&g_debug, id, start);
}

extern "C" void ovra_counter_saver_add_pd(uint64_t* mark) { add_total(&g_pd_total, mark); }
extern "C" void ovra_counter_saver_add_script(uint64_t* mark) { add_total(&g_script_total, mark); }

// The unsigned arithmetic wraps, and the last mask keeps the result in 0 to 1023. For id 1, x is
// 0x50045005 and y is 0, which gives slot 386.
extern "C" uint32_t ovra_counter_saver_hash_long(uint32_t id) {
  const uint32_t x = ((id >> 16) - 0x5128012Du) ^ id ^ 0xFED3AED7u;
  const uint32_t y = ((x + 511u) & (x >> 8)) & 511u;
  return ((x ^ 0xFEDCA987u) + 6u * y) & 1023u;
}

extern "C" const CounterEntry* ovra_counter_saver_iterate(int* cursor) {
  return iterate(&g_rules, cursor);
}
extern "C" const CounterEntry* ovra_dbgcounter_saver_iterate(int* cursor) {
  return iterate(&g_debug, cursor);
}
extern "C" const CounterEntry* ovra_counter_saver_index(int position) {
  return index_of(&g_rules, position);
}
extern "C" const CounterEntry* ovra_dbgcounter_saver_index(int position) {
  return index_of(&g_debug, position);
}
// The item counts and totals are readable while inactive, unlike the entries themselves.
extern "C" int ovra_counter_saver_get_items(void) { return g_rules.count; }
extern "C" int ovra_dbgcounter_saver_get_items(void) { return g_debug.count; }
extern "C" uint64_t ovra_counter_saver_global_counter_get(void) { return g_script_total; }
extern "C" uint64_t ovra_counter_saver_global_counter_in_pd_get(void) { return g_pd_total; }

// ---- request and connection statistics ------------------------------------------------

extern "C" void ovra_packets_stats_rinit(void) {
  ++g_requests;
  g_request_packets = 0;
}
extern "C" void ovra_packets_stats_new_sent(void) {
  ++g_request_packets;
  ++g_total_packets;
}
extern "C" uint64_t ovra_packets_stats_get_rinit_cnt(void) { return g_requests; }
extern "C" uint64_t ovra_packets_stats_by_id(int index) {
  return index == 0 ? g_request_packets : index == 1 ? g_total_packets : 0;
}
extern "C" void ovra_connections_stats_new_conn(void) { ++g_connections; }
extern "C" void ovra_connections_stats_reset(void) { g_connections = 0; }
extern "C" uint64_t ovra_connections_stats_get_total(void) { return g_connections; }
