// Building a MarkerSet: the built-in literal table and exclude entry, and the
// case folding every literal is stored in. The ovra_db_markers_ build calls
// (clear, add, add_owned, finalize, build) are declared in ovra.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra_ext.h"

// The eight built-in literals, in their fixed order.
extern const MarkerLiteral kMarkersBuiltinTable[8];
constexpr size_t kMarkersBuiltinCount = 8;
// The built-in exclude entry.
inline constexpr char kMarkersBuiltinColumn[] = "option_name";
inline constexpr char kMarkersBuiltinPrefix[] = "_transient_velkora_security_rules_";

// ASCII lower case; literals are stored folded and text is folded as compared.
inline uint8_t marker_fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
