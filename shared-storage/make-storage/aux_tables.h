// The small tables of an image besides the rules: hooked functions with their
// hook codes ("preffix", "danger"), log-writing functions ("writeloggers"),
// the rule-set signature ("signs"), the function-code table with the maps
// derived from it, and the CRC-8-addressed table of server variable names.
//
// Every YAML reader here scans "rules.yaml" token by token and has two modes:
// mode 0 builds (fills a slot in the region), any other mode checks a
// restored slot against the file with the heap flavour of the map lookup,
// allocates nothing, and returns 1 at the first difference (0 otherwise).
// Every failure to read the file or to store a value ends the process with a
// numbered message (make-storage/fail.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator/region.h"
#include "containers/strmap.h"
#include "layout/lists.h"

// ---- function table ----------------------------------------------------

#pragma pack(push, 1)
// One entry of the constant function table.
//   offset size field    meaning
//   0      1    present  1 for an entry, 0 for the end marker
//   1      1    code     function code (not the position in the table)
//   2      512  name     PHP function or pseudo-operation name, zero-padded
struct FuncTableEntry {
  uint8_t present;
  uint8_t code;
  char name[512];
};
#pragma pack(pop)
static_assert(sizeof(FuncTableEntry) == 514);
static_assert(offsetof(FuncTableEntry, code) == 1);
static_assert(offsetof(FuncTableEntry, name) == 2);

inline constexpr size_t kFuncTableEntries = 59;
// kFuncTableEntries entries, then one with present == 0. "exec" and "mail"
// appear twice (codes 24/50 and 9/53); the later code wins in func_codes.
extern const FuncTableEntry kFuncTable[kFuncTableEntries + 1];

// ---- server variables --------------------------------------------------

inline constexpr size_t kEnvNameCount = 21;
// The server variable names, in table order; their CRC-8 values differ.
extern const char* const kEnvNames[kEnvNameCount];

// CRC-8/NRSC-5 of the text without its NUL: polynomial 0x31, initial value
// 0xFF, no reflection, no final XOR. "123456789" -> 0xF7, "" -> 0xFF.
uint8_t ovra_env_gencrc(const char* text);

// Build (mode 0): clears the 256 slots and stores a region copy of every name
// in slot ovra_env_gencrc(name); [0122] when two names share a slot, [0123]
// when a copy fails. Check: every name must sit in its slot ([0120] missing,
// [0121] another text). `region` is unused in check mode and may be null.
void ovra_make_env_table(Region* region, EnvNameTable* env_names, int mode);

// ---- YAML sections -----------------------------------------------------

// "preffix": every function listed under a transformer letter becomes a key
// of `hooked_funcs` with the hook code letter, 's', '0' (the first letter
// that lists a function wins). Check: 1 when a listed function that is
// present carries another letter; absent functions pass.
// Dies with [0084]/[0085] when the file cannot be read.
int make_transformators(const char* path, StrMap* hooked_funcs, Region* region, int mode);

// "danger": marks byte 1 of the hook code of every listed function that
// "preffix" created with 'd'; other names are ignored. Check: 1 when a listed
// function that is present is not marked. Dies with [0114]/[0115].
int make_danger(const char* path, StrMap* hooked_funcs, Region* region, int mode);

// "writeloggers": every listed name becomes a key of `writeloggers` with the
// signed 32-bit value 1. Check: 1 when a listed name is absent.
// Dies with [0116]/[0117].
int make_writeloggers(const char* path, StrMap* writeloggers, Region* region, int mode);

// "signs": the first value of the section, a signed long in base 0 (decimal,
// 0x hex or 0 octal), is stored at `signs`, the 8-byte slot of the root
// record (may be unaligned). Without a section the slot is left as it is.
// Check: 1 when the stored value differs. Dies with [0180]/[0181], and with
// [0200] when the value is not a whole, in-range number. `region` is unused.
int make_signs(const char* path, void* signs, Region* region, int mode);

// Fills `func_codes` (name -> signed 32-bit code, from kFuncTable) and
// `prefix_funcs` (one-letter key -> the name of one hooked function whose hook
// code starts with that letter, the first in the iteration order of
// `hooked_funcs`). REQUIRES: both maps empty. Dies with [0118]/[0119].
void make_old_format(StrMap* func_codes, StrMap* prefix_funcs, StrMap* hooked_funcs,
                     Region* region);
