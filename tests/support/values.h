// Small value helpers for assertions.
#pragma once

#include <cstring>
#include <string>

namespace test_support {

// Returns a copy of `v`. gtest's assertions bind their arguments to references,
// which must not point at the unaligned fields of packed records in a region:
// EXPECT_EQ(val(rule->id), 7) compares a copy instead.
template <typename T>
T val(T v) {
  return v;
}

// `text` as an anchored regular expression that matches exactly it, for the
// message argument of EXPECT_EXIT.
inline std::string regex_escape(const std::string& text) {
  std::string out = "^";
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out + "$";
}

}  // namespace test_support
