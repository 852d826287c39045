// Fuzz target for the stored-expression runner: every stored expression of
// the example rules (rule detections, their matchers and false-positive
// patterns, the remote-code-execution patterns), compiled by make-storage
// into CHECK_CHAIN_RULES and loaded once, runs on the input as subject,
// unanchored and anchored. Nothing may crash, overflow the stack or hang: the
// runner's limits end every run. The input also goes through
// ovra_param_check as a call argument.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "layout/global_data.h"
#include "layout/lists.h"
#include "layout/rule.h"
#include "runtime/expr/runner.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"

namespace {

using ovra_internal::StoredExpression;

void add_fp(std::vector<StoredExpression>* out, const FpIndex& index) {
  if (index.lists == nullptr) return;
  for (int32_t i = 0; i < index.count; ++i) {
    for (const Rule* r = index.lists[i].rule; r != nullptr; r = r->next) {
      if (r->code_size > 0) out->push_back({r->code, r->code_size, r->study, r->study_size});
    }
  }
}

void add_matcher(std::vector<StoredExpression>* out, const RuleRe& m) {
  if (m.kind == kMatchRegex && m.code_size > 0) {
    out->push_back({m.code, m.code_size, m.study, m.study_size});
  }
}

const std::vector<StoredExpression>& expressions() {
  static const std::vector<StoredExpression> all = [] {
    std::vector<StoredExpression> out;
    char dir[] = "/tmp/stored-expr-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    static std::string opts = std::string(dir) + "/";
    const std::string lock = opts + ".ovra-lock";
    const int fd = ::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    ::close(fd);
    if (!ovra_internal::set_options_dir(opts.c_str())) std::abort();
    GlobalCopyOptions options{CHECK_CHAIN_RULES, nullptr};
    if (ovra_make_global_copy(&options) != OVRA_COPY_OK) std::abort();
    ::unlink(lock.c_str());
    ::rmdir(dir);
    const GlobalData* g = ovra_get_global_data();
    for (const RcePattern* p = g->rce_patterns; p != nullptr; p = p->next) {
      if (p->status > 0) out.push_back({p->code, p->code_size, p->study, p->study_size});
    }
    for (const Rule* r = g->rules; r != nullptr; r = r->next) {
      if (r->code_size > 0) out.push_back({r->code, r->code_size, r->study, r->study_size});
      add_matcher(&out, r->check_buf);
      add_matcher(&out, r->file_op_name);
      add_matcher(&out, r->file_op_content);
      add_fp(&out, r->fp);
    }
    add_fp(&out, g->fp_index);
    if (out.empty()) std::abort();
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<StoredExpression>& all = expressions();
  // An exact heap copy: a read past the subject is a sanitizer report.
  char* subject = static_cast<char*>(std::malloc(size + 1));
  if (subject == nullptr) return 0;
  if (size > 0) std::memcpy(subject, data, size);  // data may be null when empty
  for (const StoredExpression& x : all) {
    if (!ovra_internal::expression_valid(x)) std::abort();  // the tool's blocks are sound
    ovra_internal::run_expression(x, subject, size, 0, 0);
    ovra_internal::run_expression(x, subject, size, size / 2, 0x4000010);
  }
  subject[size] = '\0';
  ovra_free_func_params_new();
  ovra_add_func_param_new(subject, size);
  char mark = 'x';
  ovra_param_check(&mark, nullptr, 6);
  ovra_free_func_params_new();
  ovra_reset_logger_rce();
  std::free(subject);
  return 0;
}
