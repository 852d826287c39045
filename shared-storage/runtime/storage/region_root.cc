// The root of a restored region (region_root.h).
#include "runtime/storage/region_root.h"

#include "allocator/region.h"
#include "allocator/region_info.h"

void* image_root(void* region) {
  if (region == nullptr || brp_get_alloc_alg(region) < 0) return nullptr;
  return brp_get_pointer_with_number(region, 0);
}
