// Compiled expressions as the tool stores them, and a runner for a stored one.
#pragma once

#include <pcre.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

// A compiled expression and its study data as the tool stores them.
struct Compiled {
  std::vector<unsigned char> code;
  std::vector<unsigned char> study;
};

// Compiles `pattern` with `tables` (null: PCRE's built-in tables) and, when
// asked, studies it. Aborts on a pattern that does not compile.
inline Compiled compile(const std::string& pattern, const unsigned char* tables, bool study) {
  const char* error = nullptr;
  int offset = 0;
  pcre* re = pcre_compile(pattern.c_str(), 0, &error, &offset, tables);
  if (re == nullptr) std::abort();
  Compiled c;
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  c.code.assign(reinterpret_cast<unsigned char*>(re), reinterpret_cast<unsigned char*>(re) + size);
  if (study) {
    pcre_extra* extra = pcre_study(re, 0, &error);
    if (extra != nullptr && (extra->flags & PCRE_EXTRA_STUDY_DATA) != 0) {
      size_t study_size = 0;
      pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study_size);
      const unsigned char* s = static_cast<const unsigned char*>(extra->study_data);
      c.study.assign(s, s + study_size);
    }
    pcre_free_study(extra);
  }
  pcre_free(re);
  return c;
}

// Character tables under which 'x' counts as a digit: an expression that is
// still bound to them matches "x" with "\d"; once re-bound to the built-in
// tables it does not. The table offsets and the digit bit are those of PCRE
// 8.x (ctypes after lcc, fcc and the 320 class bits; ctype_digit = 0x04).
inline const unsigned char* x_is_digit_tables() {
  static const unsigned char* tables = [] {
    unsigned char* t = const_cast<unsigned char*>(pcre_maketables());
    t[256 + 256 + 320 + 'x'] |= 0x04;
    return t;
  }();
  return tables;
}

// Runs a stored expression (unanchored, no study data) on `subject` from an
// aligned copy. Returns the pcre_exec result: >= 1 on a match.
inline int exec_stored(const void* code, uint64_t code_size, const char* subject) {
  if (code == nullptr || code_size == 0) return PCRE_ERROR_NULL;
  std::vector<uint64_t> aligned((code_size + 7) / 8);
  std::memcpy(aligned.data(), code, code_size);
  int ovector[30];
  return pcre_exec(reinterpret_cast<const pcre*>(aligned.data()), nullptr, subject,
                   static_cast<int>(std::strlen(subject)), 0, 0, ovector, 30);
}

}  // namespace test_support
