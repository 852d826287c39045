// The root of a restored region: every stored image (the rules image, the
// script list, a script's rule file) keeps its root record as pointer number 0
// of its region.
#pragma once

// Returns pointer number 0 of a restored region, or null when there is none or
// the buffer is not an initialised region (without the allocator's message).
void* image_root(void* region);
