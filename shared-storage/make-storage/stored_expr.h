// Stored expressions: a regular expression compiled by PCRE and kept as two
// byte blocks (the compiled pattern and its study data) in a heap record or in
// a region, and run later on sample texts from those blocks alone. Detector
// rules, false-positive records and the remote-code-execution patterns store
// their expressions this way; the read-back checks run the stored samples.
#pragma once

#include <cstdint>
#include <string>

#include "allocator/region.h"

// The outputs of one compile, gathered in aligned locals: records are packed,
// so their fields are assigned from here and never passed by address.
struct CompiledExpr {
  int status = -1;  // 1 compiled, -1 failed
  void* code = nullptr;
  uint64_t code_size = 0;
  void* study = nullptr;
  uint64_t study_size = 0;
};

// Stores a CompiledExpr in the five fields `<prefix>status`, `<prefix>code`,
// `<prefix>code_size`, `<prefix>study` and `<prefix>study_size` of the record
// `record` points to; `prefix` may be empty. The one place where a compile
// result is written into a record.
#define OVRA_STORE_COMPILED_EXPR(record, prefix, compiled)   \
  do {                                                       \
    const CompiledExpr& stored_ = (compiled);                \
    (record)->prefix##status = stored_.status;               \
    (record)->prefix##code = stored_.code;                   \
    (record)->prefix##code_size = stored_.code_size;         \
    (record)->prefix##study = stored_.study;                 \
    (record)->prefix##study_size = stored_.study_size;       \
  } while (0)

// Compiles `text` (pcre_compile and pcre_study, no options) and copies the
// compiled block and the study data into new heap blocks (release with
// free()). Returns 1, or -1 when compiling or studying failed; the outputs are
// null/0 unless set. *study stays null when PCRE has no study data. Bytes that
// PCRE leaves unwritten in its blocks (name-table padding) are zero, so the
// blocks are identical in every build.
int compile_pcre(const char* text, void** code, uint64_t* code_size, void** study,
                 uint64_t* study_size);
// compile_pcre() with its outputs as one value.
CompiledExpr compile_heap_expr(const char* text);
// Why compile_pcre(text) fails: PCRE's own message with the offset it names
// ("... at offset N"), or its study error. Empty when `text` compiles.
std::string pcre_refusal(const char* text);

// Compiles `pattern` with pcre_compile(options) and pcre_study(0), and copies
// the compiled block (PCRE_INFO_SIZE bytes) and the study data
// (PCRE_INFO_STUDYSIZE bytes, the block the pcre_study extra record points
// to) into the region with brp_dup. Returns 1, or -1 when compiling, studying
// or a copy failed. Outputs start as null/0; *study stays null when PCRE has
// no study data. Bytes that PCRE leaves unwritten in its blocks are zero, so
// the copies are the same in every build.
// A stored expression is run as pcre_exec(code, extra) where extra, when
// study is set, has PCRE_EXTRA_STUDY_DATA and study_data = study.
int store_compiled_pcre(Region* region, const char* pattern, int options, void** code,
                        uint64_t* code_size, void** study, uint64_t* study_size);
// store_compiled_pcre() with no options and its outputs as one value.
CompiledExpr compile_region_expr(Region* region, const char* pattern);

// Runs a stored expression on `sample` as the sample checks do: the blocks are
// copied to aligned scratch memory, brought to host byte order, and executed
// with start offset 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE and a vector of
// 30 integers, with a study-data extra record when `study` is set. Returns the
// pcre_exec result (>= 1 on a match), or a negative PCRE error when the blocks
// are missing or inconsistent with their sizes. Never touches the stored blocks.
int exec_stored_sample(const void* code, uint64_t code_size, const void* study, uint64_t study_size,
                       const char* sample);
