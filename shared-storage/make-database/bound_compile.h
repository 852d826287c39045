// The compiler of the database bound to an image (runtime/database/
// bound_layout.h): from a restored ".rules" image, per hooked function one
// Hyperscan database of the detection expressions of the rules that can apply
// to it, the rules evaluated on every call, and how a hit of each rule is
// taken (exact, or confirmed by the rule's own PCRE run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout/global_data.h"

// A rule the database reports on: its id and why.
struct BoundNote {
  int64_t id;
  std::string why;
};

struct BoundBytes {
  std::string bytes;  // the file, or empty with `error`
  std::string error;
  std::vector<BoundNote> prefilter;  // expressions only a prefilter can take
  std::vector<BoundNote> unusable;   // expressions no database can take: evaluated always
  uint32_t rules = 0;                // ordinals of the image
  uint32_t in_database = 0;          // rules whose detection a database answers
  uint32_t functions = 0;            // function entries, the one for every function included
};

// Compiles the database for the image whose root record is `root`, bound to
// the ".rules" file header fields `image_length` and `image_crc` and to the
// image's signature.
BoundBytes write_bound_database(const GlobalData* root, uint64_t image_length, uint32_t image_crc);
