// Stored expressions: compiling into heap or region blocks, and running a
// stored expression on a sample; see stored_expr.h.
#include "make-storage/stored_expr.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>

namespace {

// PCRE does not write every byte of the blocks it allocates (the padding of
// name-table entries after short names stays as malloc left it). Stored
// blocks are compared between two builds by the image writer and written to
// disk, so while compiling, PCRE's allocations are zero-filled. The tool is
// single-threaded; the previous allocator is restored afterwards.
void* zeroed_pcre_malloc(size_t n) { return std::calloc(1, n == 0 ? 1 : n); }
void plain_pcre_free(void* p) { std::free(p); }

class ZeroedPcreAllocation {
 public:
  ZeroedPcreAllocation() : saved_malloc_(pcre_malloc), saved_free_(pcre_free) {
    pcre_malloc = zeroed_pcre_malloc;
    pcre_free = plain_pcre_free;
  }
  ZeroedPcreAllocation(const ZeroedPcreAllocation&) = delete;
  ZeroedPcreAllocation& operator=(const ZeroedPcreAllocation&) = delete;
  ~ZeroedPcreAllocation() {
    pcre_malloc = saved_malloc_;
    pcre_free = saved_free_;
  }

 private:
  void* (*saved_malloc_)(size_t);
  void (*saved_free_)(void*);
};

void* heap_copy(const void* bytes, size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) std::memcpy(p, bytes, n);
  return p;
}

}  // namespace

int compile_pcre(const char* text, void** code, uint64_t* code_size, void** study,
                 uint64_t* study_size) {
  *code = nullptr;
  *code_size = 0;
  *study = nullptr;
  *study_size = 0;
  int result = -1;

  ZeroedPcreAllocation zeroed;
  const char* error = nullptr;
  int error_offset = 0;
  pcre* re = pcre_compile(text, 0, &error, &error_offset, nullptr);
  if (re == nullptr) return -1;
  error = nullptr;
  pcre_extra* extra = pcre_study(re, 0, &error);
  if (error != nullptr) {
    pcre_free(re);
    return -1;
  }

  size_t size = 0;
  if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) == 0) {
    *code_size = size;
    if (size != 0) *code = heap_copy(re, size);
    result = (size == 0 || *code != nullptr) ? 1 : -1;
  }
  size_t ssize = 0;
  if (result == 1 && pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &ssize) == 0) {
    *study_size = ssize;
    if (ssize != 0 && extra != nullptr) {
      *study = heap_copy(extra->study_data, ssize);
      if (*study == nullptr) result = -1;
    }
  }
  if (result != 1) {
    // A block that could not be copied leaves no half-stored expression.
    std::free(*code);
    std::free(*study);
    *code = nullptr;
    *code_size = 0;
    *study = nullptr;
    *study_size = 0;
  }
  if (extra != nullptr) pcre_free_study(extra);
  pcre_free(re);
  return result;
}

int exec_stored_sample(const void* code, uint64_t code_size, const void* study, uint64_t study_size,
                       const char* sample) {
  // A compiled block starts with its magic number and its own size (4 bytes
  // each), study data with its own size; a block shorter than it claims is
  // not handed to PCRE.
  uint32_t claimed = 0;
  if (code == nullptr || code_size < 8) return PCRE_ERROR_NULL;
  std::memcpy(&claimed, static_cast<const unsigned char*>(code) + 4, sizeof claimed);
  if (claimed > code_size) return PCRE_ERROR_BADMAGIC;
  if (study != nullptr) {
    if (study_size < sizeof(uint32_t)) return PCRE_ERROR_NULL;
    std::memcpy(&claimed, study, sizeof claimed);
    if (claimed > study_size) return PCRE_ERROR_BADMAGIC;
  }

  // Stored blocks sit at unaligned region addresses; PCRE reads them as its
  // own structs, so it is given aligned copies.
  void* code_copy = heap_copy(code, code_size);
  void* study_copy = study != nullptr ? heap_copy(study, study_size) : nullptr;
  int rc = PCRE_ERROR_NOMEMORY;
  if (code_copy != nullptr && (study == nullptr || study_copy != nullptr)) {
    pcre_extra extra{};
    extra.flags = PCRE_EXTRA_STUDY_DATA;
    extra.study_data = study_copy;
    pcre_extra* extra_arg = study_copy != nullptr ? &extra : nullptr;
    pcre* re = static_cast<pcre*>(code_copy);
    rc = pcre_pattern_to_host_byte_order(re, extra_arg, nullptr);
    if (rc == 0) {
      int ovector[30];
      rc = pcre_exec(re, extra_arg, sample, static_cast<int>(std::strlen(sample)), 0,
                     PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30);
    }
  }
  std::free(code_copy);
  std::free(study_copy);
  return rc;
}

std::string pcre_refusal(const char* text) {
  const char* error = nullptr;
  int error_offset = 0;
  pcre* re = pcre_compile(text, 0, &error, &error_offset, nullptr);
  if (re == nullptr) {
    return std::string(error != nullptr ? error : "unknown error") + " at offset " +
           std::to_string(error_offset);
  }
  error = nullptr;
  pcre_extra* extra = pcre_study(re, 0, &error);
  std::string why = error != nullptr ? std::string("study: ") + error : std::string();
  if (extra != nullptr) pcre_free_study(extra);
  pcre_free(re);
  return why;
}

CompiledExpr compile_heap_expr(const char* text) {
  CompiledExpr c;
  c.status = compile_pcre(text, &c.code, &c.code_size, &c.study, &c.study_size);
  return c;
}

int store_compiled_pcre(Region* region, const char* pattern, int options, void** code,
                        uint64_t* code_size, void** study, uint64_t* study_size) {
  *code = nullptr;
  *code_size = 0;
  *study = nullptr;
  *study_size = 0;

  ZeroedPcreAllocation zeroed;
  const char* error = nullptr;
  int error_offset = 0;
  pcre* re = pcre_compile(pattern, options, &error, &error_offset, nullptr);
  if (re == nullptr) return -1;
  error = nullptr;
  pcre_extra* extra = pcre_study(re, 0, &error);
  int status = -1;
  size_t size = 0;
  size_t ssize = 0;
  if (error == nullptr && pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) == 0 &&
      pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &ssize) == 0) {
    status = 1;
    if (size != 0) {
      *code = brp_dup(region, re, size);
      if (*code != nullptr) {
        *code_size = size;
      } else {
        status = -1;
      }
    }
    if (status == 1 && ssize != 0 && extra != nullptr &&
        (extra->flags & PCRE_EXTRA_STUDY_DATA) != 0 && extra->study_data != nullptr) {
      *study = brp_dup(region, extra->study_data, ssize);
      if (*study != nullptr) {
        *study_size = ssize;
      } else {
        status = -1;
      }
    }
  }
  if (extra != nullptr) pcre_free_study(extra);
  pcre_free(re);
  return status;
}

CompiledExpr compile_region_expr(Region* region, const char* pattern) {
  CompiledExpr c;
  c.status = store_compiled_pcre(region, pattern, 0, &c.code, &c.code_size, &c.study, &c.study_size);
  return c;
}
