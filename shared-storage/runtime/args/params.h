// The arguments of the intercepted call (the call store, ten fixed slots), the
// growable parameter lists, the hook-code lookups of the loaded image and the
// fast argument tests behind ovra_param_check(). The public functions are
// declared in ovra.h; this header adds the slot table layout that the
// diagnostics and the checks read in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra_ext.h"

namespace ovra_internal {

// One slot: the 8-byte label "PHPFP_X=" (10 for the unused "PHPFP_NAM="), then
// the value, NUL-terminated, at most 1024 bytes; 1035 bytes in all.
inline constexpr size_t kParamSlotSize = 1035;
inline constexpr size_t kParamLabelSize = 8;
inline constexpr int32_t kParamSlots = OVRA_PARAMS_NEW_SLOTS;
// A value longer than this is cut to kParamMaxLen - 1 bytes.
inline constexpr uint64_t kParamMaxLen = OVRA_PARAM_MAX_LEN;

// The arguments as the checks read them. While a judgement is in progress the
// judge lays the whole text of an argument the store cut over its slot
// (judged_argument() then answers the whole text; ovra_get_params_*() still
// answer the slot). Filling or emptying the store drops what was laid over
// the slots it touches, so a caller that fills the store itself reads exactly
// the store.
//
// Lays `text` (NUL-terminated at `length`, owned by the caller until
// clear_judged_arguments()) over stored argument `index`; ignored for an index
// the store does not hold.
void set_judged_argument(int32_t index, const char* text, size_t length);
void clear_judged_arguments();
// Argument `index` of the current call as the checks see it, with its length,
// or null when there is none. The text is NUL-terminated at its length.
const char* judged_argument(int32_t index, size_t* length);

// Size of the buffer a domain is extracted into by the black-URL test.
inline constexpr size_t kDomainBufferSize = 256;

}  // namespace ovra_internal
