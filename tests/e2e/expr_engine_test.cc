// The matching engine against a judge without limits, on every expression of
// the example rules as the real make-storage stores them (detections, precheck
// expressions, script-ext expressions, false-positive patterns, RCE patterns),
// each run as the checks run it. The judge is PCRE itself on the stored block
// with its limits lifted, on a thread with a stack large enough for the
// deepest of these subjects. The subjects: every sample of the rules file,
// alone and behind padding (spaces, a PHP comment, PHP code) up to 16 MiB,
// and at every offset class of a 64 KiB input. No verdict may differ.
#include <gtest/gtest.h>
#include <pcre.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "layout/global_data.h"
#include "layout/lists.h"
#include "layout/rule.h"
#include "run_tool.h"
#include "runtime/expr/engine.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/rebind.h"

namespace {

using ovra_internal::ExprVerdict;
using ovra_internal::StoredExpression;

constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kSearch = PCRE_NO_START_OPTIMIZE;

struct Expr {
  std::string where;
  StoredExpression x;
  int options;
  bool wrapped;  // behind the "[\s\S]*?" wrapper: a payload anywhere hits
};

void add(std::vector<Expr>* out, const std::string& where, void* code, uint64_t code_size,
         void* study, uint64_t study_size, const char* pattern, uint64_t pattern_length,
         int options) {
  if (code == nullptr) return;
  bind_expression(code, code_size, study, study_size);
  StoredExpression x;
  x.code = code;
  x.code_size = code_size;
  x.study = study;
  x.study_size = study_size;
  x.pattern = pattern;
  x.pattern_length = pattern_length;
  const bool wrapped = pattern != nullptr && std::strncmp(pattern, "^[\\s\\S]*?", 9) == 0;
  out->push_back({where, x, options, wrapped});
}

void add_fp(std::vector<Expr>* out, const std::string& where, const FpIndex& index) {
  for (int32_t i = 0; index.lists != nullptr && i < index.count; ++i) {
    for (Rule* r = index.lists[i].rule; r != nullptr; r = r->next) {
      if (r->status > 0 && r->pattern != nullptr && r->pattern[0] != 'A') {
        add(out, where + " fp " + r->pattern, r->code, r->code_size, r->study, r->study_size,
            r->pattern, 0, kAnchored);
      }
    }
  }
}

std::vector<Expr> stored_expressions(GlobalData* root) {
  std::vector<Expr> out;
  for (Rule* r = root->rules; r != nullptr; r = r->next) {
    const std::string id = "rule " + std::to_string(r->id);
    if (r->detection_kind == kDetectionRegex && r->status > 0) {
      add(&out, id, r->code, r->code_size, r->study, r->study_size, r->pattern, 0, kAnchored);
    }
    const RuleRe* matchers[] = {&r->check_buf, &r->file_op_name, &r->file_op_content};
    for (const RuleRe* m : matchers) {
      if (m->kind == kMatchRegex && m->status > 0) {
        add(&out, id + " precheck " + m->text, m->code, m->code_size, nullptr, 0, m->text,
            static_cast<uint64_t>(m->len), kSearch);
      }
    }
    if (r->script_ext_kind == kMatchRegex && r->script_ext_status > 0) {
      add(&out, id + " script_ext", r->script_ext_code, r->script_ext_code_size, nullptr, 0,
          r->script_ext, r->script_ext_len, kSearch);
    }
    add_fp(&out, id, r->fp);
  }
  add_fp(&out, "global", root->fp_index);
  for (RcePattern* p = root->rce_patterns; p != nullptr; p = p->next) {
    if (p->status > 0) {
      add(&out, std::string("rce ") + p->pattern, p->code, p->code_size, p->study, p->study_size,
          p->pattern, 0, kAnchored);
    }
  }
  return out;
}

// The samples of the rules file ("check_right", "check_wrong"), YAML single
// quotes undone.
std::vector<std::string> samples_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"check_right: '", "check_wrong: '"}) {
      const size_t at = line.find(key);
      if (at == std::string::npos) continue;
      std::string v = line.substr(at + std::strlen(key));
      if (!v.empty() && v.back() == '\'') v.pop_back();
      std::string unq;
      for (size_t i = 0; i < v.size(); ++i) {
        unq += v[i];
        if (v[i] == '\'' && i + 1 < v.size() && v[i + 1] == '\'') ++i;
      }
      out.push_back(unq);
    }
  }
  return out;
}

// ---- the judge -------------------------------------------------------------------------

struct Judgement {
  const Expr* e;
  const std::string* subject;
  int rc;
};

void* judge_thread(void* arg) {
  auto* j = static_cast<Judgement*>(arg);
  pcre_extra extra;
  std::memset(&extra, 0, sizeof extra);
  extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit = ~0ul >> 1;
  extra.match_limit_recursion = ~0ul >> 1;
  if (j->e->x.study != nullptr) {
    extra.flags |= PCRE_EXTRA_STUDY_DATA;
    extra.study_data = const_cast<void*>(j->e->x.study);
  }
  int ovector[30];
  j->rc = pcre_exec(static_cast<const pcre*>(j->e->x.code), &extra, j->subject->data(),
                    static_cast<int>(j->subject->size()), 0, j->e->options, ovector, 30);
  return nullptr;
}

// The verdict without limits: 1 hit, 0 none. The stack holds a match()
// frame per byte of the subject and then some.
int reference(const Expr& e, const std::string& subject) {
  Judgement j{&e, &subject, 0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{1} << 30);
  pthread_t thread;
  if (pthread_create(&thread, &attr, judge_thread, &j) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (j.rc == PCRE_ERROR_MATCHLIMIT || j.rc == PCRE_ERROR_RECURSIONLIMIT) {
    ADD_FAILURE() << "the judge itself reached a limit: " << e.where;
  }
  return j.rc >= 0 ? 1 : 0;
}

int engine(const Expr& e, const std::string& subject) {
  const ExprVerdict v = ovra_internal::match_stored(e.x, subject.data(), subject.size(), e.options);
  EXPECT_NE(v, ExprVerdict::kHitAtLimit) << e.where << " at " << subject.size() << " bytes";
  return ovra_internal::verdict_hits(v) ? 1 : 0;
}

// ---- fixture ---------------------------------------------------------------------------

const char* const kFills[] = {
    " ",
    "/* a comment that goes on and on */\n",
    "$total = $total + strlen($line); echo htmlspecialchars($title);\n",
};

class ExampleExpressions : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new State;
    ASSERT_EQ(install_rules(EXAMPLE_RULES, state_->sources.path(), state_->options.path()), "");
    ASSERT_TRUE(ovra_internal::set_options_dir(state_->options.path().c_str()));
    GlobalCopyOptions options{nullptr, nullptr};
    ASSERT_EQ(ovra_make_global_copy(&options), OVRA_COPY_OK);
    state_->exprs = stored_expressions(ovra_get_global_data());
    state_->samples = samples_of(std::string(EXAMPLE_RULES) + "/rules.yaml");
  }
  static void TearDownTestSuite() {
    ovra_free_global_copy();
    ovra_internal::set_options_dir(nullptr);
    delete state_;
  }

  struct State {
    TempDir sources, options;
    std::vector<Expr> exprs;
    std::vector<std::string> samples;
  };
  static State* state_;
};
ExampleExpressions::State* ExampleExpressions::state_;

std::string padded(const char* fill, size_t before, const std::string& payload) {
  std::string s;
  s.reserve(before + payload.size() + 64);
  const size_t n = std::strlen(fill);
  while (s.size() + n <= before) s += fill;
  s.append(before - s.size(), ' ');
  return s + payload;
}

TEST_F(ExampleExpressions, TheImageHoldsEveryKindOfExpression) {
  std::map<std::string, int> kinds;
  for (const Expr& e : state_->exprs) kinds[e.where.substr(0, e.where.find(' '))]++;
  EXPECT_GE(kinds["rule"], 25);
  EXPECT_GE(kinds["rce"], 5);
  EXPECT_GE(kinds["global"], 5);
  EXPECT_GE(state_->samples.size(), 60u);
  // Behind the wrapper every expression of these rules is answered by
  // Hyperscan alone: linear in the subject, no limit to reach.
  for (const Expr& e : state_->exprs) {
    const ovra_internal::HsForm form = ovra_internal::engine_form(e.x, e.options);
    if (e.wrapped) {
      EXPECT_EQ(form, ovra_internal::HsForm::kExact) << e.where;
    }
    if (form != ovra_internal::HsForm::kExact) {
      std::printf("not exact (%s): %s: %s\n",
                  form == ovra_internal::HsForm::kPrefilter ? "prefilter" : "refused",
                  e.where.c_str(), e.x.pattern);
    }
  }
}

// The samples an expression is tried with: those it matches alone, and three
// it does not.
std::vector<const std::string*> samples_for(const Expr& e, const std::vector<std::string>& all) {
  std::vector<const std::string*> out;
  int misses = 0;
  for (const std::string& s : all) {
    if (reference(e, s) == 1) {
      out.push_back(&s);
    } else if (misses < 3) {
      out.push_back(&s);
      ++misses;
    }
  }
  return out;
}

// Every sample, alone and behind each padding up to 1 MiB: the same verdict.
TEST_F(ExampleExpressions, SamplesBehindPaddingGetTheJudgesVerdict) {
  int hits = 0;
  for (const Expr& e : state_->exprs) {
    for (const std::string* sample_at : samples_for(e, state_->samples)) {
      const std::string& sample = *sample_at;
      for (size_t before : {size_t{0}, size_t{16350}, size_t{64} << 10, size_t{1} << 20}) {
        for (const char* fill : kFills) {
          if (before == 0 && fill != kFills[0]) continue;
          const std::string s = padded(fill, before, sample);
          const int want = reference(e, s);
          EXPECT_EQ(engine(e, s), want) << e.where << " / " << sample << " after " << before;
          hits += want;
        }
      }
    }
  }
  EXPECT_GT(hits, 100);  // the table is not one of misses only
}

// The detections behind the wrapper at 16 MiB: payload last, and the same
// subject without it.
TEST_F(ExampleExpressions, WrappedDetectionsAt16MiB) {
  const std::string fill = padded(kFills[2], size_t{16} << 20, "");
  int hits = 0;
  for (const Expr& e : state_->exprs) {
    if (!e.wrapped || e.where.rfind("rule ", 0) != 0) continue;
    for (const std::string& sample : state_->samples) {
      if (reference(e, sample) == 0) continue;
      const std::string s = fill + sample;
      EXPECT_EQ(reference(e, s), 1) << e.where;
      EXPECT_EQ(engine(e, s), 1) << e.where << " / " << sample;
      ++hits;
      break;
    }
    EXPECT_EQ(engine(e, fill), reference(e, fill)) << e.where;
  }
  EXPECT_GE(hits, 10);
}

// Rule family x offset in a 64 KiB input of PHP code: each wrapped
// expression's first matching sample at each offset (and last), judged as
// the judge judges it; a payload without an end anchor is found everywhere.
TEST_F(ExampleExpressions, PayloadAtAnyOffsetOf64KiB) {
  constexpr size_t kInput = 64 << 10;
  const std::string code = padded(kFills[2], kInput, "");
  const size_t offsets[] = {0, 1, 511, 2047, 2048, 8191, 16349, 16350, 16384, 32768, 49152};
  int families = 0;
  for (const Expr& e : state_->exprs) {
    if (!e.wrapped) continue;
    for (const std::string& sample : state_->samples) {
      if (reference(e, sample) == 0) continue;
      const bool anywhere = std::strchr(e.x.pattern, '$') == nullptr;
      // On a line of its own, so that word boundaries hold around it.
      const std::string line = "\n" + sample + "\n";
      std::vector<size_t> at_list(std::begin(offsets), std::end(offsets));
      at_list.push_back(kInput - line.size());
      at_list.push_back(kInput - line.size() + 1);  // the last byte is the sample's
      for (size_t at : at_list) {
        std::string s = code;
        s.replace(at, std::min(line.size(), s.size() - at), line);
        s.resize(kInput);
        const int want = reference(e, s);
        if (anywhere) {
          EXPECT_EQ(want, 1) << e.where << " / " << sample << " at " << at;
        }
        EXPECT_EQ(engine(e, s), want) << e.where << " / " << sample << " at " << at;
      }
      ++families;
      break;
    }
  }
  EXPECT_GE(families, 10);
}

}  // namespace
