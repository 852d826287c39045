// Fuzz target for the check chain: the image and the database bound to it are
// built once, by the build (the example rules compiled by make-database,
// CHECK_CHAIN_RULES and the ".rules.v2" beside it), and loaded once; every
// input is one hooked call or request start against them.
//
// Input layout: byte 0 selects the mode (bit 0: request start, bit 1:
// log_flag, bit 2: logger log mode, bits 3-7: the script of kScripts), then
// NUL-separated fields: function name, subject, and up to ten call
// arguments. A missing field is empty; the subject is passed without a NUL
// after it, so a read past its length is a sanitizer report. A call is judged
// three times, over the candidate lists that the database narrows, over the
// candidate lists alone and over every rule: the verdicts and the subjects
// afterwards must be the same. The judge of the same call, over both walks,
// must give one judgement and leave the host's bytes as they were.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/checks/candidates.h"
#include "runtime/checks/hooks.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"

namespace {

const char* const kScripts[] = {
    "",
    "/var/www/site/index.php",
    "/var/www/site/wp-login.php",
    "/var/www/site/wp-admin/admin-ajax.php",
    "/var/www/site/wp-config.php",
    "wp-config.php",
    "/var/www/site/wp-content/uploads/x.php",
    "/",
};

bool copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) > 0;) ok = ::write(out, buf, static_cast<size_t>(n)) == n;
  ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// Loads the image and its database once per process, from a private options
// directory that holds them and the lock file a restore takes.
bool load_once() {
  static const bool loaded = [] {
    char dir[] = "/tmp/check-chain-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return false;
    static std::string opts = std::string(dir) + "/";
    const std::string lock = opts + ".ovra-lock";
    const int fd = ::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    const std::string rules = CHECK_CHAIN_RULES;
    if (!copy_file(rules, opts + ".rules") || !copy_file(rules + ".v2", opts + ".rules.v2")) return false;
    if (!ovra_internal::set_options_dir(opts.c_str())) return false;
    const bool ok = ovra_make_global_copy(nullptr) == OVRA_COPY_OK && ovra_pd_database_status() == OVRA_DB_BOUND;
    for (const char* name : {".ovra-lock", ".rules", ".rules.v2"}) ::unlink((opts + name).c_str());
    ::rmdir(dir);
    return ok;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!load_once()) std::abort();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<std::string> fields;
  size_t start = 1;
  for (size_t i = 1; i <= size && fields.size() < 12; ++i) {
    if (i == size || data[i] == 0) {
      fields.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
      start = i + 1;
    }
  }
  fields.resize(12);
  std::string script = kScripts[(mode >> 3) % (sizeof kScripts / sizeof kScripts[0])];
  ovra_set_cur_php_fname(script.empty() ? nullptr : script.c_str(), nullptr, 1);
  ovra_free_func_params_new();
  for (size_t i = 2; i < fields.size(); ++i) {
    if (!fields[i].empty()) ovra_add_func_param_new(fields[i].data(), fields[i].size());
  }
  if ((mode & 4) != 0) ovra_set_logger_rce();
  CheckResult r;
  if ((mode & 1) != 0) {
    ovra_check_chain_rinit(&r, (mode >> 1) & 1, 0, 0, fields[1].c_str());
  } else {
    // The walk that the database narrows and the walk over the candidate
    // lists must give exactly the verdict, and leave exactly the subject, of
    // the walk over every rule.
    const std::string& subject = fields[1];
    std::vector<char> bytes(subject.begin(), subject.end());
    std::vector<char> plain_bytes = bytes;
    std::vector<char> listed_bytes = bytes;
    ovra_check_chain(nullptr, &r, (mode >> 1) & 1, fields[0].c_str(),
                     bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0, 0);
    const checks::SelectHook select = checks::selection_hook();
    checks::set_selection_hook(nullptr);
    CheckResult listed;
    const uint64_t limits = ovra_expr_limit_errors();
    ovra_check_chain(nullptr, &listed, (mode >> 1) & 1, fields[0].c_str(),
                     listed_bytes.empty() ? nullptr : listed_bytes.data(), listed_bytes.size(), 0, 0);
    checks::set_selection_hook(select);
    // Where an expression run ended at its limit the walk without the
    // database lost that rule's hit, which an exact database match keeps.
    if (ovra_expr_limit_errors() == limits && (std::memcmp(&r, &listed, sizeof r) != 0 || bytes != listed_bytes)) {
      std::abort();
    }
    checks::set_candidate_lists_enabled(false);
    CheckResult plain;
    ovra_check_chain(nullptr, &plain, (mode >> 1) & 1, fields[0].c_str(),
                     plain_bytes.empty() ? nullptr : plain_bytes.data(), plain_bytes.size(), 0, 0);
    checks::set_candidate_lists_enabled(true);
    if (std::memcmp(&listed, &plain, sizeof plain) != 0 || listed_bytes != plain_bytes) std::abort();
  }
  if (r.detected != 0 && r.recognizer_name == nullptr) std::abort();

  // The judge of the same call as a host makes it (the subject first, then the
  // arguments), over both walks: the same judgement, a known action, and the
  // host's bytes untouched.
  std::vector<OvraArg> args;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (i == 1 || !fields[i].empty()) args.push_back({fields[i].data(), fields[i].size()});
  }
  const std::vector<std::string> before = fields;
  OvraCall call{};
  call.function = fields[0].c_str();
  call.args = args.data();
  call.arg_count = static_cast<uint32_t>(args.size());
  call.flags = ((mode & 1) != 0 ? OVRA_CALL_REQUEST_START : 0u) | ((mode & 2) != 0 ? OVRA_CALL_LOG : 0u);
  OvraJudgement judged[2];
  const uint64_t limits = ovra_expr_limit_errors();
  for (int walk = 0; walk < 2; ++walk) {
    ovra_reset_logger_rce();
    if ((mode & 4) != 0) ovra_set_logger_rce();
    checks::set_candidate_lists_enabled(walk == 0);
    if (ovra_judge_call(&call, &judged[walk]) != OVRA_JUDGE_OK) std::abort();
  }
  checks::set_candidate_lists_enabled(true);
  const OvraJudgement& j = judged[0];
  // The first walk is narrowed by the database: see the chain's comparison.
  const bool comparable = ovra_expr_limit_errors() == limits;
  if ((comparable && std::memcmp(&judged[0], &judged[1], sizeof j) != 0) || fields != before) std::abort();
  if (ovra_judged_action_name(j.action) == nullptr) std::abort();
  if (j.action != OVRA_JUDGED_NONE && j.detected != 1) std::abort();
  if (j.detected != 0 && j.recognizer_name == nullptr) std::abort();
  ovra_reset_logger_rce();
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  return 0;
}
