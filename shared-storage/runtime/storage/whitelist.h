// Rules whitelist file: the readers of its two layouts (API version 3 and 4),
// the process-wide file buffer its entries point into, the current script's
// entry (looked up when the settings change the current script), and the
// exemption test the rule checks apply. This unit calls nothing of the
// settings.
//
// Byte order of both layouts: little-endian. Header: offset 0, 4 bytes,
// API_VER (3 or 4; anything else carries no entries).
//
// Version 3: fixed records of 4228 bytes from offset 4; the file size must be
// exactly 4 + 4228 * n.
//   offset size  field
//   0      4     not interpreted
//   4      4096  key: script path with its NUL inside the field; "" = default
//   4100   128   32 rule ids, u32 each, 0 = empty slot
//
// Version 4: records packed back to back from offset 4, no alignment.
//   size          field
//   2             key length: u16, bytes of the key field with its NUL
//   key length    key: script path with its NUL inside the field; "" = default
//   1             count: u8, ids that follow (0 to 255)
//   4 * count     rule ids, u32 each
//
// An entry reference points at the first id (version 3, always 32 ids) or at
// the count byte (version 4, ids right behind it). Ids are read with memcpy:
// version 4 ids are unaligned. The parsers sort every entry with a non-zero id
// in descending unsigned order, so that an entry whose first id is 0 is all
// zero and a lookup is a binary search.
//
// A key field without a NUL inside it is malformed; such a record is skipped
// (not printed, not stored) and its key bytes are never read as text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers/strmap.h"
#include "runtime/include/ovra_ext.h"

inline constexpr uint32_t kWlStaticBufferSize = 100000;
inline constexpr uint32_t kWlV3RecordSize = 4228;
inline constexpr uint32_t kWlV3KeyOffset = 4;
inline constexpr uint32_t kWlV3KeySize = 4096;
inline constexpr uint32_t kWlV3IdsOffset = 4100;
inline constexpr uint32_t kWlV3IdCount = 32;
static_assert(kWlV3IdsOffset + 4 * kWlV3IdCount == kWlV3RecordSize);
static_assert(kWlV3KeyOffset + kWlV3KeySize == kWlV3IdsOffset);

// API_VER of the last file read (3 before any file was read).
int32_t wl_api_version();
// The default entry of the last file read, or null.
const unsigned char* wl_default_entry();
// The file buffer and its capacity (the static buffer of kWlStaticBufferSize
// bytes, or a heap buffer of exactly the size of a larger file).
const unsigned char* wl_buffer();
uint32_t wl_buffer_capacity();

// Returns true when `entry` (a reference as above, in the layout of API
// version `version`) lists `rule_id`; a version 4 entry with count 0 lists
// nothing. With `whole_script`, an entry whose first id is 0 lists every id
// (that is how a script entry whitelists the whole script; the default entry
// is searched without it). REQUIRES: the entry's ids are sorted as above.
bool wl_entry_lists(const unsigned char* entry, int32_t version, uint32_t rule_id,
                    bool whole_script);

// The exemption test of the rule checks: true when `rule_id` is whitelisted for
// the current script by its own entry (cur_wl_entry()) or by the default
// entry, under the API version of the last file read.
bool wl_rule_whitelisted(uint32_t rule_id);

// The whitelist entry of the current script: a reference into the file buffer
// (for API version 3 the first of its 32 ids, for version 4 its count byte),
// or null. Valid until the whitelist is released or another file is read.
const unsigned char* cur_wl_entry();

// The one lookup of the current script's entry, made by the settings whenever
// the current script changes: the entry of `script` in `map` (the published
// root map when `map` is null), or none when there is no map, no such key or
// `script` is null.
void wl_select_script_entry(const StrMap* map, const char* script);

// The entry of `script` in `map`, or null (also for a null map or script).
const unsigned char* wl_lookup(const StrMap* map, const char* script);

// The whitelist map that ovra_set_cur_php_fname() searches when the host
// passes none: the rules_whitelist slot of the current root record. The loader
// publishes it once the map is filled and withdraws it (null) before the root
// record goes away; ovra_free_rules_whitelist() of the published map withdraws
// it too.
void wl_publish_root_map(StrMap* map);
StrMap* wl_root_map();
