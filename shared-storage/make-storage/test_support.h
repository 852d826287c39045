// Test support of the make-storage unit tests: everything of
// testing/test_support.h (scratch directories, fixture, region, val,
// regex_escape) plus readers of the region maps that the source readers fill.
// Test-only and header-only; not a "_test.cc", so no test glob takes it.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "containers/strmap.h"
#include "testing/test_support.h"

namespace test_support {

// Every key of the region map `m` with its 4-byte signed value. Values sit at
// unaligned addresses in the region, so they are copied out, never dereferenced.
inline std::map<std::string, int32_t> int_entries(StrMap* m, Region* region) {
  std::map<std::string, int32_t> out;
  StrMapIter it = brp_map_iter_();
  while (const char* key = brp_map_next_(m, &it, region)) {
    int32_t v;
    std::memcpy(&v, brp_map_value_(&it, region), sizeof v);
    out[key] = v;
  }
  return out;
}

}  // namespace test_support
