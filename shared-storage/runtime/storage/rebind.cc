// Re-binding of stored compiled expressions (rebind.h).
//
// Stored blocks are handed to pcre_pattern_to_host_byte_order() with their
// stored study data and no tables, which binds them to the built-in tables.
// Whatever PCRE answers, the block is used as it is; a block it rejects is
// rejected by pcre_exec() again later.
#include "runtime/storage/rebind.h"

#include <pcre.h>

#include <cstdint>
#include <cstring>

#include "runtime/expr/runner.h"

namespace {

constexpr size_t kUnknownOffset = SIZE_MAX;

// Where a compiled block keeps its character-tables pointer; kUnknownOffset
// when that place is not unique (every block is then re-bound).
size_t tables_offset() { return ovra_internal::pcre_tables_offset(); }

}  // namespace

// True when re-binding `code` would change nothing: pcre_fullinfo() accepts
// only blocks in host byte order, and the tables pointer is already null.
bool expression_is_bound(const void* code) {
  const size_t offset = tables_offset();
  size_t size = 0;
  if (offset == kUnknownOffset || pcre_fullinfo(static_cast<const pcre*>(code), nullptr, PCRE_INFO_SIZE, &size) != 0 ||
      size < offset + sizeof(void*)) {
    return false;
  }
  const void* bound = nullptr;
  std::memcpy(&bound, static_cast<const unsigned char*>(code) + offset, sizeof bound);
  return bound == nullptr;
}

namespace {

// Stored expressions were compiled in the building process: bind one to the
// built-in character tables and to host byte order (study data included).
// Whatever PCRE answers, the block is used as it is; a block it rejects is
// rejected by pcre_exec() again later.
//
// A block that is already in host byte order and bound to the built-in tables
// (what the tool stores) would only get a null written over its null tables
// pointer. That write is skipped: in a dump every written page becomes a
// private copy, and the compiled blocks are spread over the whole image, so
// the call would cost each worker a copy of nearly all of it.
void rebind(void* code, void* study) {
  if (code == nullptr) return;
  if (expression_is_bound(code)) return;
  pcre_extra extra;
  std::memset(&extra, 0, sizeof extra);
  pcre_extra* with_study = nullptr;
  if (study != nullptr) {
    extra.flags = PCRE_EXTRA_STUDY_DATA;
    extra.study_data = study;
    with_study = &extra;
  }
  pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), with_study, nullptr);
}

// Every record of every list of an FpIndex, by list index, empty lists skipped.
void rebind_fp_index(const FpIndex* index) {
  const RuleLink* lists = index->lists;
  if (lists == nullptr) return;
  for (int32_t i = 0; i < index->count; ++i) {
    for (Rule* r = lists[i].rule; r != nullptr; r = r->next) {
      if (r->code_size > 0) rebind(r->code, r->study);
    }
  }
}

void rebind_matcher(const RuleRe* m) {
  if (m->kind == kMatchRegex && m->code_size > 0) rebind(m->code, m->study);
}

}  // namespace

void rebind_rule_list(Rule* first) {
  for (Rule* r = first; r != nullptr; r = r->next) {
    if (r->code_size > 0) rebind(r->code, r->study);
    rebind_matcher(&r->check_buf);
    rebind_matcher(&r->file_op_name);
    rebind_matcher(&r->file_op_content);
    // The script-extension condition is a stored expression like the others.
    if (r->script_ext_kind == kMatchRegex && r->script_ext_code_size > 0) {
      rebind(r->script_ext_code, r->script_ext_study);
    }
    rebind_fp_index(&r->fp);
  }
}

void bind_expression(void* code, uint64_t code_size, void* study, uint64_t study_size) {
  // PCRE 8 reads a fixed header (under 64 bytes) from the block and a fixed
  // study record (44 bytes) before anything is checked.
  constexpr uint64_t kMinCode = 64;
  constexpr uint64_t kMinStudy = 44;
  if (code == nullptr || code_size < kMinCode) return;
  if (study != nullptr && study_size < kMinStudy) return;
  rebind(code, study);
}

void rebind_rce_patterns(GlobalData* root) {
  for (RcePattern* p = root->rce_patterns; p != nullptr; p = p->next) {
    if (p->status > 0) rebind(p->code, p->study);
  }
}

void rebind_root(GlobalData* root) {
  for (RcePattern* p = root->rce_patterns; p != nullptr; p = p->next) {
    if (p->status > 0) rebind(p->code, p->study);
  }
  rebind_rule_list(root->rules);
  rebind_fp_index(&root->fp_index);
}
