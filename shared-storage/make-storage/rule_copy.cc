// Copy and release of rule records; see rule_copy.h.
#include "make-storage/rule_copy.h"

#include <cstdlib>
#include <cstring>

#include "containers/strmap.h"
#include "make-storage/fail.h"
#include "make-storage/line_lists.h"

namespace {

// Gives the head of list `i`, or null for a slot that got no record. The index is not checked
// here: callers keep it within 0 to count - 1.
Rule* fp_list_head(const FpIndex& fp, int32_t i) { return fp.lists[i].rule; }

// Region duplication of texts and blocks that remembers whether any failed,
// so that a record is filled field by field and judged once.
struct RegionDup {
  Region* region;
  // Once set it stays set. It tells a null result caused by a failed request from a null result
  // that just mirrors a null source.
  bool failed = false;

  char* text(const char* src) {
    // An unset text is no failure: the copy keeps null and `failed` stays as it was.
    if (src == nullptr) return nullptr;
    char* copy = brp_strdup(region, src);
    if (copy == nullptr) failed = true;
    return copy;
  }
  // Only a block with both an address and a size is duplicated.
  void* block(const void* src, uint64_t size) {
    if (src == nullptr || size == 0) return nullptr;
    void* copy = brp_dup(region, src, size);
    if (copy == nullptr) failed = true;
    return copy;
  }
};

// Copies the keys of a heap function map into a new region map header.
StrMap* copy_funcs(Region* region, StrMap* source) {
  // The zero-filled header already is a valid empty map. A null `source` therefore gives an empty
  // map, and a null result means that an allocation or an insert failed.
  StrMap* map = static_cast<StrMap*>(brp_calloc(region, 1, sizeof(StrMap)));
  if (map == nullptr) return nullptr;
  if (source == nullptr) return map;
  // The values of the source map are not read. Each key is stored with the number 1, which is also
  // the value that apply_funcname() gives it.
  const int32_t one = 1;
  StrMapIter it = map_iter_();
  while (const char* key = map_next_(source, &it)) {
    if (brp_map_set_(map, key, &one, sizeof one, region) != 0) return nullptr;
  }
  return map;
}

}  // namespace

void release_heap_set(RevOrderedSet* set) {
  if (set->items != nullptr) ovra_deallocated_rev_ordered_set(set);
  // Zeroing clears the stale pointer and count, so a second release does nothing and the set can
  // be filled again.
  std::memset(static_cast<void*>(set), 0, sizeof *set);
}

void release_heap_fp(FpIndex* fp) {
  if (fp->lists != nullptr) {
    for (int32_t i = 0; i < fp->count; ++i) {
      Rule* rec = fp_list_head(*fp, i);
      while (rec != nullptr) {
        // The link has to be read before free_rule() releases the record that holds it.
        Rule* next = rec->next;
        // free_rule() in turn calls release_heap_fp() on the record's own index. Records made by
        // apply_check_fp_list() have an empty one, so the recursion ends there.
        free_rule(rec);
        rec = next;
      }
    }
    std::free(fp->lists);
  }
  // The key set is released outside the test above, so it also goes when there is no list array.
  release_heap_set(&fp->keys);
  std::memset(static_cast<void*>(fp), 0, sizeof *fp);
}


// Plain fields are copied first, then the text and the two blocks one at a time, with a return at
// the first failure. `dst` is then partly filled, and copy_rule() drops the whole record.
RuleRe* copy_rule_re(Region* region, RuleRe* dst, const RuleRe* src) {
  dst->kind = src->kind;
  dst->len = src->len;
  dst->status = src->status;
  dst->code_size = src->code_size;
  dst->study_size = src->study_size;
  RegionDup dup{region};
  dst->text = dup.text(src->text);
  if (dup.failed) return nullptr;
  // A plain text or an expression that did not compile has no code block. block() then returns
  // null without setting `failed`, and the copy goes on.
  dst->code = dup.block(src->code, src->code_size);
  if (dup.failed) return nullptr;
  dst->study = dup.block(src->study, src->study_size);
  return dup.failed ? nullptr : dst;
}

Rule* copy_rule(Region* region, const Rule* source, int mode) {
  // Zero-filling matters because some fields are not copied below. `next` would otherwise have to
  // be cleared by hand, since the source's link points to a heap rule.
  Rule* r = static_cast<Rule*>(brp_calloc(region, 1, sizeof(Rule)));
  if (r == nullptr) return nullptr;

  r->id = source->id;
  r->status = source->status;
  r->code_size = source->code_size;
  r->study_size = source->study_size;
  r->no_fp_check = source->no_fp_check;
  r->check_ext_len = source->check_ext_len;
  r->script_ext_kind = source->script_ext_kind;
  r->script_ext_len = source->script_ext_len;
  r->script_ext_status = source->script_ext_status;
  r->script_ext_code_size = source->script_ext_code_size;
  r->script_ext_study_size = source->script_ext_study_size;
  r->check_mail = source->check_mail;
  r->level = source->level;
  r->group_id = source->group_id;
  r->has_funcs = source->has_funcs;
  r->action = source->action;
  r->check_block = source->check_block;
  r->has_danger_files = source->has_danger_files;
  r->target = source->target;
  r->detection_char = source->detection_char;
  r->detection_string_len = source->detection_string_len;
  r->detection_kind = source->detection_kind;

  // Each duplication is judged before the next one is made, so a copy that
  // does not fit stops at its first failed request.
  RegionDup dup{region};
  // Each pair stores the copy first and then yields `dup.failed` through the comma operator, so
  // the chain of || moves on only while the flag is false. The RuleRe copies report by their null
  // result instead.
  if ((r->description = dup.text(source->description), dup.failed) ||
      (r->pattern = dup.text(source->pattern), dup.failed) ||
      (r->code = dup.block(source->code, source->code_size), dup.failed) ||
      (r->study = dup.block(source->study, source->study_size), dup.failed) ||
      copy_rule_re(region, &r->check_buf, &source->check_buf) == nullptr ||
      copy_rule_re(region, &r->file_op_name, &source->file_op_name) == nullptr ||
      copy_rule_re(region, &r->file_op_content, &source->file_op_content) == nullptr ||
      (r->check_ext = dup.text(source->check_ext), dup.failed) ||
      (r->script_ext = dup.text(source->script_ext), dup.failed) ||
      (r->script_ext_code = dup.block(source->script_ext_code, source->script_ext_code_size),
       dup.failed) ||
      (r->script_ext_study = dup.block(source->script_ext_study, source->script_ext_study_size),
       dup.failed) ||
      (r->detection_string = dup.text(source->detection_string), dup.failed)) {
    // Blocks duplicated so far are not handed back; they stay in the region, and the caller gets
    // no pointer to the partial record.
    return nullptr;
  }

  // A detector rule gets a map even when its source has none, so its `funcs` is not null. A
  // false-positive record gets one only if its source has one.
  if (mode == kCopyDetectorRule || source->funcs != nullptr) {
    r->funcs = copy_funcs(region, source->funcs);
    if (r->funcs == nullptr) return nullptr;
  }
  if (copy_rev_ordered_set_from_list(&r->danger_files, &source->danger_files, region) != 0) {
    return nullptr;
  }
  // This return also bounds the recursion: the records below are copied with kCopyFpRecord and so
  // do not reach the loop that copies records.
  if (mode != kCopyDetectorRule) return r;

  if (copy_rev_ordered_set_from_list(&r->fp.keys, &source->fp.keys, region) != 0) return nullptr;
  // The count is the number of slots, not of used lists. Ids 1 and 2 with the same file name give
  // count 2, two records in list 0 and a null slot 1.
  r->fp.count = source->fp.count;
  if (source->fp.lists != nullptr && source->fp.count > 0) {
    r->fp.lists = static_cast<RuleLink*>(brp_calloc(region, source->fp.count, sizeof(RuleLink)));
    if (r->fp.lists == nullptr) die("[0007] Failed to create fp_rules private array for copy\n");
    for (int32_t i = 0; i < source->fp.count; ++i) {
      // Tracks the tail so that copies are appended. A list with id 2 before id 1 keeps that order
      // in the region; adding at the front would turn it round.
      Rule* last = nullptr;
      for (const Rule* rec = fp_list_head(source->fp, i); rec != nullptr; rec = rec->next) {
        Rule* copy = copy_rule(region, rec, kCopyFpRecord);
        if (copy == nullptr) die("[0008] Failed to create fp_rules private array for copy\n");
        copy->next = nullptr;
        if (last == nullptr) {
          r->fp.lists[i].rule = copy;
        } else {
          last->next = copy;
        }
        last = copy;
      }
    }
  }
  return r;
}

// Works on an empty RuleRe too, since free() ignores null. Zeroing also resets kind, status and
// sizes, which apply_rule_re() relies on when a key is repeated.
void free_rule_re(RuleRe* re) {
  std::free(re->text);
  std::free(re->code);
  std::free(re->study);
  std::memset(static_cast<void*>(re), 0, sizeof *re);
}

void free_rule(Rule* rule) {
  if (rule == nullptr) return;
  std::free(rule->description);
  std::free(rule->pattern);
  std::free(rule->code);
  std::free(rule->study);
  free_rule_re(&rule->check_buf);
  free_rule_re(&rule->file_op_name);
  free_rule_re(&rule->file_op_content);
  std::free(rule->check_ext);
  std::free(rule->script_ext);
  std::free(rule->script_ext_code);
  std::free(rule->script_ext_study);
  std::free(rule->detection_string);
  if (rule->funcs != nullptr) {
    // map_deinit_() releases what the map holds. The header was allocated separately by
    // new_heap_rule(), so it is freed on its own afterwards.
    map_deinit_(rule->funcs);
    std::free(rule->funcs);
  }
  release_heap_set(&rule->danger_files);
  release_heap_fp(&rule->fp);
  std::free(rule);
}
