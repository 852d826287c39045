// Publication and release of MarkerSet records. The set in force is one
// atomic pointer; searches and the classifier read it inside a reader section
// (MarkersReader), which never waits. Publications are serialized by their
// caller (the reload guard of db_markers.cc); a record a publication replaces
// is released once no reader section can still hold it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra_ext.h"

struct ReaderSlot;
struct Publication;
struct SearchFilter;

// A reader section: while it lives, set() (the record published when the
// section began, or null) stays valid even if reloads replace it. Never
// blocks; the first section of a thread allocates that thread's reader slot,
// which the thread gives back when it exits. Keep it short: a section that
// outlives many reloads delays the release of every record replaced
// meanwhile. Sections nest.
class MarkersReader {
 public:
  MarkersReader();
  ~MarkersReader();
  MarkersReader(const MarkersReader&) = delete;
  MarkersReader& operator=(const MarkersReader&) = delete;
  const MarkerSet* set() const { return set_; }
  // The candidate filter built for set() when it was published, or null (then
  // the caller builds one from set()). Valid as long as set().
  const SearchFilter* filter() const { return filter_; }

 private:
  ReaderSlot* slot_;
  const MarkerSet* set_;
  const SearchFilter* filter_;
};

// ---- the publishing side; REQUIRES: the caller serializes these calls ----

// A record for a reload to fill and publish; null when out of memory.
MarkerSet* markers_new_record();
// Frees a record from markers_new_record that was never published.
void markers_delete_record(MarkerSet* record);
// Publishes set (null: nothing). owned is set when it came from
// markers_new_record: the publication takes it over. The heap record in
// force until now is retired with the publication that carried it, and what
// no reader can hold any more is released.
void markers_publish_locked(const MarkerSet* set, MarkerSet* owned);
// Releases the retired records no reader section can still hold.
void markers_reclaim_locked();
// The record in force (no section: see ovra_db_markers_get).
const MarkerSet* markers_published();

// Reader slots ever made (at most the most threads that read at once; for
// tests).
size_t markers_reader_slots();
// Publications (each with its filter, and with its record when a reload
// allocated it) replaced and not yet released (for tests).
size_t markers_retired_count();
