// The multi-pattern database file ".rules.v2": the one layout that the
// compiler (make-database) writes and the runtime loader reads in place.
//
// The whole file is mapped and used where it lies. All integers are
// little-endian. Every reference is an unsigned 64-bit offset from the first
// byte of the file; 0 and 0xFFFFFFFFFFFFFFFF both mean none, so the file needs
// no fixed mapping address. A list of references ends at its first none
// entry. W is the word count of the header; a bit set is W 64-bit words, bit n
// being bit (n mod 64) of word (n div 64).
//
// Header, at offset 0 (DbHeader, 96 bytes, then the function list):
//   offset size field          meaning
//   0      8    magic          0x3600360036003600 (bytes 00 36 00 36 ...)
//   8      8    version        1792 (0x700)
//   16     4    signature      signed, the signature of the rule set
//   20     4    words          W, signed, 1..64
//   24     4    confirm_base   match ids at or above it are confirmation entries
//   28     4    reserved0      not interpreted (written 0)
//   32     8    initial_bits   reference to the initial bit set (W words)
//   40     8    reserved1      not interpreted (written 0)
//   48     8    confirm_table  reference to the confirmation table: references
//                              to confirmation entries indexed by (id - base),
//                              ended by a none entry
//   56     8    databases      reference to the list of every Hyperscan
//                              database of the file
//   64     8    exclude_db     exclude-list database
//   72     8    domain_db      domain black-list database
//   80     8    rinit_set      request-start rule set
//   88     8    fopen_set      file-open rule set
//   96     8 each              function rule sets, ended by a none entry
//
// Rule set (DbRuleSet, 64 bytes, then its two lists):
//   0      8    name           function name, text ending with NUL
//   8      1    letter         transformer letter, 0 for none; 7 bytes unused
//   16     8    flags          kSet* below
//   24     8    subject_db, 32 args_db, 40 script_db, 48 arg1_db, 56 arg2_db
//   64     8 each              references to suppression entries, a none
//                              entry, references to rules, a none entry
//
// Rule (DbRule, 32 bytes, then W words of required bits):
//   0 id (int32), 4 action (int32: 1 block, 4 no action), 8 level (int32),
//   12 unused, 16 group reference, 24 description reference, 32 required bits
// Group (DbGroup, 12 bytes): 0 group id, 4 application id, 8 enabled flag.
// Suppression entry (DbSuppression, 8 bytes, then W words of condition):
//   0 bit number (int32), 4 unused, 8 condition
// Confirmation entry (DbConfirm, 16 bytes, then the compiled PCRE block):
//   0 bit number (uint32), 4 unused, 8 reference to the study data (or none),
//   16 the compiled expression in place (host byte order, built-in tables)
//
// Placement rules that the loader enforces (the file stores no sizes):
// records with 64-bit fields (header lists, rule sets, rules, suppression and
// confirmation entries, bit sets, study data) start at offsets that are
// multiples of 8, groups at multiples of 4, and every Hyperscan database (the
// library's in-memory form, used in place) at a multiple of 64. Texts are at
// most kDbMaxText bytes before their NUL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace db_layout {

inline constexpr uint64_t kMagic = 0x3600360036003600ull;
inline constexpr uint64_t kVersion = 1792;
inline constexpr uint64_t kNone = 0xFFFFFFFFFFFFFFFFull;
inline constexpr int32_t kMaxWords = 64;
inline constexpr uint32_t kMaxBits = 64u * static_cast<uint32_t>(kMaxWords);
// Entries of the confirmation table; a longer table refuses the file, so that
// the per-scan record of tried entries is a bounded stack array.
inline constexpr uint32_t kMaxConfirm = 65536;
// Longest function name or description, NUL not counted.
inline constexpr size_t kDbMaxText = 4095;
// Alignment of every Hyperscan database inside the file.
inline constexpr uint64_t kDatabaseAlign = 64;

// Flags of a rule set; in word 0 of the working bit set the same values carry
// the per-call state of a match.
inline constexpr uint64_t kSetWriteLog = 0x1;
inline constexpr uint64_t kSetScriptRules = 0x2;
inline constexpr uint64_t kSetScanSubject = 0x4;
inline constexpr uint64_t kSetScanArgs = 0x8;
inline constexpr uint64_t kSetScanScript = 0x10;
inline constexpr uint64_t kSetScanArg1 = 0x20;
inline constexpr uint64_t kSetScanArg2 = 0x40;
inline constexpr uint64_t kSetExcludeArgsA = 0x80;
inline constexpr uint64_t kSetExcludeArgsB = 0x100;
inline constexpr uint64_t kSetExcludeScript = 0x200;
inline constexpr uint64_t kSetDomainArgs = 0x400;
inline constexpr uint64_t kSetMail = 0x800;
inline constexpr uint64_t kSetFopenMode = 0x1000;
inline constexpr uint64_t kSetInclusion = 0x2000;
inline constexpr uint64_t kSetExcludePrecheck = 0x4000;
inline constexpr uint64_t kSetDbFunc = 0x8000;
// A rule set needs the call's arguments when its flags meet this mask.
inline constexpr uint64_t kArgsRequiredMask = 0x7DE8;
// Flags copied into word 0 at the start of a match.
inline constexpr uint64_t kCopiedFlags = 0x1C;

#pragma pack(push, 1)

struct DbHeader {
  uint64_t magic;
  uint64_t version;
  int32_t signature;
  int32_t words;
  uint32_t confirm_base;
  uint32_t reserved0;
  uint64_t initial_bits;
  uint64_t reserved1;
  uint64_t confirm_table;
  uint64_t databases;
  uint64_t exclude_db;
  uint64_t domain_db;
  uint64_t rinit_set;
  uint64_t fopen_set;
  // followed by the function rule set references
};

struct DbRuleSet {
  uint64_t name;
  int8_t letter;
  uint8_t unused[7];
  uint64_t flags;
  uint64_t subject_db;
  uint64_t args_db;
  uint64_t script_db;
  uint64_t arg1_db;
  uint64_t arg2_db;
  // followed by the suppression and rule lists
};

struct DbRule {
  int32_t id;
  int32_t action;
  int32_t level;
  int32_t unused;
  uint64_t group;
  uint64_t description;
  // followed by W words of required bits
};

struct DbGroup {
  int32_t group_id;
  int32_t app_id;
  int32_t enabled;
};

struct DbSuppression {
  int32_t bit;
  int32_t unused;
  // followed by W words of condition
};

struct DbConfirm {
  uint32_t bit;
  uint32_t unused;
  uint64_t study;
  // followed by the compiled expression
};

#pragma pack(pop)

static_assert(sizeof(DbHeader) == 96);
static_assert(offsetof(DbHeader, version) == 8);
static_assert(offsetof(DbHeader, signature) == 16);
static_assert(offsetof(DbHeader, words) == 20);
static_assert(offsetof(DbHeader, confirm_base) == 24);
static_assert(offsetof(DbHeader, initial_bits) == 32);
static_assert(offsetof(DbHeader, confirm_table) == 48);
static_assert(offsetof(DbHeader, databases) == 56);
static_assert(offsetof(DbHeader, exclude_db) == 64);
static_assert(offsetof(DbHeader, domain_db) == 72);
static_assert(offsetof(DbHeader, rinit_set) == 80);
static_assert(offsetof(DbHeader, fopen_set) == 88);

static_assert(sizeof(DbRuleSet) == 64);
static_assert(offsetof(DbRuleSet, letter) == 8);
static_assert(offsetof(DbRuleSet, flags) == 16);
static_assert(offsetof(DbRuleSet, subject_db) == 24);
static_assert(offsetof(DbRuleSet, args_db) == 32);
static_assert(offsetof(DbRuleSet, script_db) == 40);
static_assert(offsetof(DbRuleSet, arg1_db) == 48);
static_assert(offsetof(DbRuleSet, arg2_db) == 56);

static_assert(sizeof(DbRule) == 32);
static_assert(offsetof(DbRule, action) == 4);
static_assert(offsetof(DbRule, level) == 8);
static_assert(offsetof(DbRule, group) == 16);
static_assert(offsetof(DbRule, description) == 24);

static_assert(sizeof(DbGroup) == 12);
static_assert(offsetof(DbGroup, app_id) == 4);
static_assert(offsetof(DbGroup, enabled) == 8);

static_assert(sizeof(DbSuppression) == 8);
static_assert(sizeof(DbConfirm) == 16);
static_assert(offsetof(DbConfirm, study) == 8);

// True for the two spellings of "no reference".
inline constexpr bool is_none(uint64_t ref) { return ref == 0 || ref == kNone; }

}  // namespace db_layout
