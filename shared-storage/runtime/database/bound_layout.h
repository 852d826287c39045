// The bound database: a ".rules.v2" file that belongs to one installed image
// and only tells the check chain which of that image's rules can match a
// call's subject. It carries no rules of its own: the image decides every
// verdict, and a rule whose detection is not in a Hyperscan database is
// evaluated on every call.
//
// Rules are named by their ordinal: the position of the rule in the image's
// group walk (groups in order, each group's rules in order, request-start
// rules counted too), the numbering of the checks' candidate lists.
//
// All integers little-endian; references are offsets from the first byte of
// the file. The whole file is mapped read-only and shared, and used in place.
//
// Header (BoundHeader, 96 bytes):
//   offset size field          meaning
//   0      8    magic          kBoundMagic ("OVRABND1")
//   8      4    version        kBoundVersion
//   12     4    index_crc      ovra_crc32 of bytes [0, index_size) with this
//                              field 0: the header, forms, function table
//                              and names
//   16     8    file_size      size of the file in bytes
//   24     8    image_length   image length L of the bound ".rules" file
//   32     4    image_crc      CRC field of the bound ".rules" file header
//   36     4    rule_count     N, the number of ordinals (at most kMaxRules)
//   40     8    signature      the bound image's signature (root "signs")
//   48     8    functions      reference to function_count BoundFunction
//   56     4    function_count at most kMaxFunctions
//   60     4    words          ceil(N / 64): length of every bit set
//   64     8    forms          reference to N form bytes (kForm* below)
//   72     8    index_size     where the index ends; every bit set and
//                              Hyperscan database lies after it
//   80     16   reserved       0
//
// Function entry (BoundFunction, 40 bytes), sorted by name (bytes, strictly
// ascending); the entry named "" holds the rules for every function and is
// used for a function without an entry of its own:
//   0      8    name           reference to a text ending with NUL
//   8      8    always         reference to a bit set of `words` words: the
//                              rules evaluated on every call of the function
//   16     8    database       reference to a Hyperscan block-mode database
//                              in the library's memory form (64-aligned), or
//                              0 when the function has none
//   24     8    database_size  its size in bytes
//   32     4    database_crc   ovra_crc32 of the database's bytes
//   36     4    always_crc     ovra_crc32 of the `always` bit set
//
// A worker checks the index when it maps the file, and a function's bit set
// and Hyperscan database the first time a call of that function is judged
// (their CRCs, then Hyperscan's own header checks), so that a load costs
// little whatever the database size.
//
// A Hyperscan match id is the ordinal of the rule whose detection matched.
// Bit n of a bit set is bit (n mod 64) of word (n div 64); bit sets start at
// multiples of 8, function entries at multiples of 8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bound_layout {

inline constexpr uint64_t kBoundMagic = 0x31444E424152564Full;  // the bytes "OVRABND1"
inline constexpr uint32_t kBoundVersion = 1;
inline constexpr uint32_t kMaxRules = 1u << 20;
inline constexpr uint32_t kMaxFunctions = 1u << 16;
inline constexpr size_t kMaxName = 4095;
inline constexpr uint64_t kDatabaseAlign = 64;

// Form byte of a rule: how a Hyperscan hit on its detection is taken.
inline constexpr uint8_t kFormAlways = 0;     // not in any database: evaluated always
inline constexpr uint8_t kFormPrefilter = 1;  // a hit is confirmed by the rule's PCRE run
inline constexpr uint8_t kFormExact = 2;      // a hit is the detection's answer

#pragma pack(push, 1)

struct BoundHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t index_crc;
  uint64_t file_size;
  uint64_t image_length;
  uint32_t image_crc;
  uint32_t rule_count;
  int64_t signature;
  uint64_t functions;
  uint32_t function_count;
  uint32_t words;
  uint64_t forms;
  uint64_t index_size;
  uint8_t reserved[16];
};

struct BoundFunction {
  uint64_t name;
  uint64_t always;
  uint64_t database;
  uint64_t database_size;
  uint32_t database_crc;
  uint32_t always_crc;
};

#pragma pack(pop)

static_assert(sizeof(BoundHeader) == 96);
static_assert(offsetof(BoundHeader, version) == 8);
static_assert(offsetof(BoundHeader, index_crc) == 12);
static_assert(offsetof(BoundHeader, file_size) == 16);
static_assert(offsetof(BoundHeader, image_length) == 24);
static_assert(offsetof(BoundHeader, image_crc) == 32);
static_assert(offsetof(BoundHeader, rule_count) == 36);
static_assert(offsetof(BoundHeader, signature) == 40);
static_assert(offsetof(BoundHeader, functions) == 48);
static_assert(offsetof(BoundHeader, function_count) == 56);
static_assert(offsetof(BoundHeader, words) == 60);
static_assert(offsetof(BoundHeader, forms) == 64);
static_assert(offsetof(BoundHeader, index_size) == 72);
static_assert(offsetof(BoundHeader, reserved) == 80);

static_assert(sizeof(BoundFunction) == 40);
static_assert(offsetof(BoundFunction, always) == 8);
static_assert(offsetof(BoundFunction, database) == 16);
static_assert(offsetof(BoundFunction, database_size) == 24);
static_assert(offsetof(BoundFunction, database_crc) == 32);
static_assert(offsetof(BoundFunction, always_crc) == 36);

// Offsets of the ".rules" file header fields that bind a database to it.
inline constexpr size_t kImageLengthAt = 1;
inline constexpr size_t kImageCrcAt = 9;
inline constexpr size_t kImageHeaderSize = 13;

}  // namespace bound_layout
