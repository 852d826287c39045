// Small self-contained helpers of the runtime library: the call trail (queue
// buffer), text helpers (trimming, heap copies, case folding, number to text),
// path helpers (tenant prefix, lexical and real resolution), SHA-256 as hex,
// hex numbers, bounded appends, name tests and pointer validity.
// The public ovra_ functions are declared in ovra.h; this header adds the
// buffer-level call-trail primitives and their record layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra_ext.h"

// Header at the start of a call-trail buffer. The text area is the rest of the
// buffer; the text grows towards its start. It ends at the buffer's last byte
// (its NUL) except after dropping oldest items, which pulls the NUL forward
// until the next move. Host byte order, naturally aligned (the buffer is a
// process array, never stored):
//
//   offset size field
//        0    8 threshold      other operations before a repeat is recorded
//        8    8 items          letters held, at most 512
//       16    8 ops_since_add  other operations since the last recorded letter
//       24    8 length         text length plus its NUL; 0 before init
//       32    8 text           first character of the text
//       40    8 capacity       size of the text area (buffer size minus 48)
struct QueueBuffer {
  uint64_t threshold;
  uint64_t items;
  uint64_t ops_since_add;
  uint64_t length;
  char* text;
  uint64_t capacity;
};
static_assert(sizeof(QueueBuffer) == 48);
static_assert(offsetof(QueueBuffer, length) == 24);
static_assert(offsetof(QueueBuffer, text) == 32);
static_assert(offsetof(QueueBuffer, capacity) == 40);

// Buffer-level forms of the ovra_queue_buffer_ calls.
// REQUIRES: buf is aligned for QueueBuffer and size >= sizeof(QueueBuffer) + 2.
void _ovra_queue_buffer_init(void* buf, size_t size, uint64_t threshold);
// REQUIRES: buf was set up by _ovra_queue_buffer_init (a zeroed header, length
// 0, makes these calls do nothing).
void _ovra_queue_buffer_prepend(void* buf, char letter);
void _ovra_queue_buffer_anyop(void* buf);
void _ovra_queue_buffer_uppercase_last(void* buf);
