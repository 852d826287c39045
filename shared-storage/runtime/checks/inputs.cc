// The checks' view of the call store, the counters, the logger log mode and
// the stored-expression runner (see inputs.h).
#include "runtime/checks/inputs.h"

#include <pcre.h>

#include "runtime/args/params.h"
#include "runtime/expr/engine.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/rebind.h"

namespace checks {

int param_count() {
  const int32_t n = ovra_get_params_new_numb();
  return n < 0 ? 0 : n;
}

// The whole argument while the judge has laid it over the store, else the
// stored value.
const char* param_at(int index, size_t* length) {
  return ovra_internal::judged_argument(index, length);
}

uint64_t timer_start() {
  uint64_t start = 0;
  ovra_counter_saver_savetimer(&start);
  return start;
}

void timer_book(uint32_t id, uint64_t start) {
  ovra_counter_saver_add_rule(id, start);
}

bool logger_mode() {
  return ovra_is_rce_logger_log_mode() == 1;
}

namespace {

int exec_options(bool anchored) {
  // Start-of-match optimisation off: an expression is judged by what it
  // matches, never by a shortcut the block's start data would take.
  return PCRE_NO_START_OPTIMIZE | (anchored ? PCRE_ANCHORED : 0);
}

ovra_internal::StoredExpression bound_expression(const StoredExpr& expr) {
  // First run of a block of the image: bind it to this process (a no-op for
  // what the tool stores). The image is this process's writable copy.
  bind_expression(const_cast<void*>(expr.code), expr.code_size, const_cast<void*>(expr.study),
                  expr.study_size);
  ovra_internal::StoredExpression e;
  e.code = expr.code;
  e.code_size = expr.code_size;
  e.study = expr.study;
  e.study_size = expr.study_size;
  e.pattern = expr.pattern;
  e.pattern_length = expr.pattern_length;
  return e;
}

ovra_internal::ExprVerdict judge_expr(const StoredExpr& expr, const char* subject, size_t length,
                                      bool anchored) {
  return ovra_internal::match_stored(bound_expression(expr), subject, length, exec_options(anchored));
}

}  // namespace

void expr_prepare(const StoredExpr& expr, bool anchored) {
  if (expr.code == nullptr) return;
  ovra_internal::engine_form(bound_expression(expr), exec_options(anchored));
}

bool expr_hit(const StoredExpr& expr, const char* subject, size_t length, bool anchored) {
  return ovra_internal::verdict_hits(judge_expr(expr, subject, length, anchored));
}

bool expr_excuses(const StoredExpr& expr, const char* subject, size_t length, bool anchored) {
  return judge_expr(expr, subject, length, anchored) == ovra_internal::ExprVerdict::kHit;
}

}  // namespace checks
