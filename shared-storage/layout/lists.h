// Stored records of the line lists and of the hooked-functions table: the
// remote-code-execution pattern record, the hook code kept as the value of the
// hooked-functions map, and the hash-addressed table of server variable names.
//
// These layouts are part of the .rules image: the builder writes them into a
// region, the image writer stores the region byte for byte and the runtime
// reads them back. All integers are native little-endian; every pointer is a
// 64-bit region address that the image reader relocates. Records sit at
// unaligned payload addresses, hence the packing.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// One line of "rce_patterns_list", linked in file order.
//   offset size field       meaning
//   0      8    pattern     region copy of the pattern text
//   8      8    code        region copy of the compiled PCRE block, or null
//   16     8    code_size   bytes of code (PCRE_INFO_SIZE)
//   24     8    study       region copy of the study data, or null when none
//   32     8    study_size  bytes of study (PCRE_INFO_STUDYSIZE)
//   40     4    status      1 compiled and copied; -1 failed (runtime skips it)
//   44     4    log         1 when the line's middle field is "log", else 0
//   48     8    next        next record, null at the end
struct RcePattern {
  char* pattern;
  void* code;
  uint64_t code_size;
  void* study;
  uint64_t study_size;
  int32_t status;
  int32_t log;
  RcePattern* next;
};

// The 256 slots of the server-variable table; slot i holds the name whose
// ovra_env_gencrc() is i, or null. Embedded by value in the root record.
struct EnvNameTable {
  char* slots[256];
};

#pragma pack(pop)

static_assert(sizeof(RcePattern) == 56);
static_assert(offsetof(RcePattern, code) == 8);
static_assert(offsetof(RcePattern, code_size) == 16);
static_assert(offsetof(RcePattern, study) == 24);
static_assert(offsetof(RcePattern, study_size) == 32);
static_assert(offsetof(RcePattern, status) == 40);
static_assert(offsetof(RcePattern, log) == 44);
static_assert(offsetof(RcePattern, next) == 48);
static_assert(alignof(RcePattern) == 1);
static_assert(sizeof(EnvNameTable) == 2048 && alignof(EnvNameTable) == 1);

inline constexpr int32_t kRceCompiled = 1;
inline constexpr int32_t kRceFailed = -1;

// Hook code: the value of the hooked-functions map, three bytes and a NUL.
//   byte 0  transformer letter (the "preffix" key that lists the function)
//   byte 1  's', or 'd' when the "danger" section names the function
//   byte 2  '0' plus the list-flags bit set from "params_pattern_list"
//           (0..15, so '0'..'9' and ':'..'?')
//   byte 3  NUL
inline constexpr size_t kHookLetter = 0;
inline constexpr size_t kHookDanger = 1;
inline constexpr size_t kHookFlags = 2;
inline constexpr size_t kHookCodeSize = 4;  // with the terminating NUL

inline constexpr char kHookSafe = 's';
inline constexpr char kHookDangerous = 'd';
inline constexpr char kHookFlagsBase = '0';

// List-flags bits of byte 2; the comment names the item of
// "params_pattern_list" that sets each bit.
inline constexpr int kListSuspiciousFiles = 1;  // "suspicious_files_list"
inline constexpr int kListBlackUrls = 2;        // "black_urls_list"
inline constexpr int kListRcePatterns = 4;      // "rce_patterns_list"
inline constexpr int kListLogCheck = 8;         // "log_check_list"
