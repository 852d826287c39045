// ovra-check: loads compiled rules (a ".rules" file, an mmap dump, or the pair
// installed in an options directory), sets the script and tenant from its
// options, judges one call (or a request start) with ovra_judge_call(), the
// one judge every host uses, and prints the verdict and the action the host
// carries out. Rule authors use it to try a rule before shipping it. A call
// of a function the rules do not hook gets no verdict, as in a host, and the
// output says so.
//
// Exit status: 0 no verdict (no rule matched, or the call was not judged;
// also with --log), 1 a rule matched, 64 bad command line, 66 the rules could
// not be loaded or a file named on the command line cannot be used.
//
// Every file and directory it is given is looked at before use, named in the
// message when it is refused: opened without blocking (a FIFO would otherwise
// hang the run), taken only when it is a regular file (a directory, for the
// directory options), and a subject file read up to a fixed bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "containers/strmap.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"

namespace {

// Only a matched rule yields 1. Setup failures have their own codes, so a calling script can tell
// a match from a run that judged nothing.
constexpr int kExitVerdict = 1;
constexpr int kExitUsage = 64;
constexpr int kExitNoRules = 66;

// Largest subject file read (16 MiB): far above any call argument a PHP
// request carries, and a bound on the memory a device or endless file costs.
constexpr size_t kMaxSubjectBytes = size_t{16} << 20;

const char kUsage[] =
    "Usage:\n"
    "  ovra-check [options] FUNCTION SUBJECT\n"
    "\tjudge one hooked call of the PHP function FUNCTION with SUBJECT\n"
    "  ovra-check [options] --rinit SCRIPT\n"
    "\tjudge the start of a request for SCRIPT\n"
    "Rules (at most one of them; default: the pair installed in /usr/share/ovra-php-opts/):\n"
    "  --rules FILE        a .rules file\n"
    "  --dump FILE         an mmap dump of a .rules file\n"
    "  --options DIR       the options directory whose installed pair, rules\n"
    "                      whitelist and per-script rules are used\n"
    "Call:\n"
    "  --script PATH       the executing script\n"
    "  --tenant ID         the application id\n"
    "  --arg VALUE         one more call argument after SUBJECT, in order (at most 9)\n"
    "  --arg-file FILE     one more call argument, the bytes of FILE (as --arg;\n"
    "                      a regular file of at most 16 MiB)\n"
    "  --subject-file FILE read SUBJECT from FILE instead (no SUBJECT then;\n"
    "                      a regular file of at most 16 MiB)\n"
    "  --whitelist FILE    a rules whitelist file for the script\n"
    "  --malware-dir DIR   the directory of danger markers\n"
    "  --min-level N       skip rules below level N (default 0)\n"
    "  --group-id N        also use the disabled group N (default 0)\n"
    "  --log               report calls without a verdict with the log verdict\n"
    "  --help              print this text\n"
    "Files and directories must exist and be what they are named for (a regular\n"
    "file, a directory for --options and --malware-dir).\n"
    "Exit status: 0 no verdict, 1 a rule matched, 64 bad command line,\n"
    "66 rules not loaded or a file or directory above cannot be used.\n";

struct Options {
  std::string rules;
  std::string dump;
  std::string options_dir;
  std::string script;
  std::string tenant;
  std::string whitelist;
  std::string malware_dir;
  std::string subject_file;
  std::vector<std::string> args;
  std::vector<bool> arg_files;  // per args entry: a file whose bytes are the argument
  int min_level = 0;
  int group_id = 0;
  bool log = false;
  bool rinit = false;
  std::vector<std::string> positional;
};

// Returns the status so that a caller can report and leave in one statement; main also uses it for
// errors found after parsing.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "ovra-check: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// A whole decimal int, or false.
bool parse_int(const char* text, int* out) {
  // strtol sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // "" fails on end == text and "12x" on the leftover character. The int bounds matter where long
  // is 64 bits wide: 3000000000 fits the long but is refused. Signs pass, so "-5" is accepted. On
  // failure *out keeps its old value.
  if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns -1 to go on, else the exit status.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--log") {
      o->log = true;
    } else if (a == "--rinit") {
      o->rinit = true;
    } else if (a == "--rules" || a == "--dump" || a == "--options" || a == "--script" ||
               a == "--tenant" || a == "--whitelist" || a == "--malware-dir" ||
               a == "--subject-file") {
      std::string* into = a == "--rules"         ? &o->rules
                          : a == "--dump"        ? &o->dump
                          : a == "--options"     ? &o->options_dir
                          : a == "--script"      ? &o->script
                          : a == "--tenant"      ? &o->tenant
                          : a == "--whitelist"   ? &o->whitelist
                          : a == "--malware-dir" ? &o->malware_dir
                                                 : &o->subject_file;
      if (!value(into)) return usage_error("option " + a + " needs a value");
    } else if (a == "--arg" || a == "--arg-file") {
      std::string v;
      if (!value(&v)) return usage_error("option " + a + " needs a value");
      if (o->args.size() >= OVRA_PARAMS_NEW_SLOTS - 1) return usage_error("more than 9 --arg");
      // A file's bytes are read once the command line is whole.
      o->arg_files.push_back(a == "--arg-file");
      o->args.push_back(std::move(v));
    } else if (a == "--min-level" || a == "--group-id") {
      std::string v;
      int* into = a == "--min-level" ? &o->min_level : &o->group_id;
      if (!value(&v) || !parse_int(v.c_str(), into)) {
        return usage_error("option " + a + " needs a whole number");
      }
    } else if (a == "--") {
      for (++i; i < argc; ++i) o->positional.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option '" + a + "'");
    } else {
      o->positional.push_back(a);
    }
  }
  // One source of rules: naming two would silently use only one of them.
  const std::pair<const std::string*, const char*> sources[] = {
      {&o->rules, "--rules"}, {&o->dump, "--dump"}, {&o->options_dir, "--options"}};
  const char* first_source = nullptr;
  for (const auto& [value, name] : sources) {
    if (value->empty()) continue;
    if (first_source != nullptr) {
      return usage_error(std::string(first_source) + " and " + name + " exclude each other");
    }
    first_source = name;
  }
  const size_t want = o->rinit ? 1 : (o->subject_file.empty() ? 2 : 1);
  if (o->positional.size() != want) {
    return usage_error(o->rinit ? "--rinit needs exactly one SCRIPT"
                                : "expected FUNCTION and SUBJECT");
  }
  return -1;
}

// ---- files of the command line ------------------------------------------

int file_error(const char* option, const std::string& path, const std::string& why) {
  std::fprintf(stderr, "ovra-check: %s %s: %s\n", option, path.c_str(), why.c_str());
  return kExitNoRules;
}

// Opens `path` for reading without blocking and checks its kind (a regular
// file, or a directory when `directory`). Returns the descriptor, or -1 after
// the message naming the option and the file.
int open_checked(const char* option, const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    file_error(option, path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    file_error(option, path, std::strerror(err));
    return -1;
  }
  const bool fits = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!fits) {
    ::close(fd);
    file_error(option, path, directory ? "not a directory" : "not a regular file");
    return -1;
  }
  return fd;
}

// True when `path` can be opened and is of the kind asked for (else the
// message is printed).
bool usable(const char* option, const std::string& path, bool directory) {
  const int fd = open_checked(option, path, directory);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Reads the file of `option` (the subject file, an argument file) whole, at
// most kMaxSubjectBytes. Returns false after the message.
bool read_subject(const char* option, const std::string& path, std::string* out) {
  const int fd = open_checked(option, path, false);
  if (fd < 0) return false;
  const std::string too_large = "larger than " + std::to_string(kMaxSubjectBytes) + " bytes (16 MiB)";
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxSubjectBytes) {
    ::close(fd);
    file_error(option, path, too_large);
    return false;
  }
  // Reads of a regular file never block; the flag is dropped all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      file_error(option, path, std::strerror(err));
      return false;
    }
    if (n == 0) break;
    // A file that grows while it is read is bounded all the same.
    if (out->size() + static_cast<size_t>(n) > kMaxSubjectBytes) {
      ::close(fd);
      file_error(option, path, too_large);
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

const char* copy_status_text(int32_t status) {
  switch (status) {
    case OVRA_COPY_NO_LOCK_FILE:
      return "the lock file .ovra-lock cannot be opened";
    case OVRA_COPY_NO_IMAGE:
      return "no image could be restored: the file is damaged, truncated or no rules image";
    case OVRA_COPY_NO_ROOT:
      return "the image has no root record";
    case OVRA_COPY_LOCK_FAILED:
      return "the shared lock on .ovra-lock was not granted";
    default:
      return "the check chain has no rules";
  }
}

// A private options directory for --rules and --dump: it holds the lock file
// a .rules restore takes, and for a dump the pair the loader chooses from.
class PrivateOptions {
 public:
  ~PrivateOptions() {
    if (dir_.empty()) return;
    // rmdir removes only an empty directory, so every file name created in it must be listed here.
    // Names that were never created just fail to unlink. For ".rulesdump" the link goes, not the
    // user's dump.
    for (const char* f : {".rules", ".rulesdump", ".ovra-lock"}) ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  bool make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/ovra-check-XXXXXX";
    // mkdtemp replaces the X characters inside templ itself, so the real directory name is known
    // only after this call.
    if (::mkdtemp(templ.data()) == nullptr) return false;
    // Set only once the directory exists, and before the lock file is opened, so the destructor
    // also cleans up when that open fails. The trailing slash is needed because file names are
    // appended directly.
    dir_ = templ + "/";
    const int fd = ::open((dir_ + ".ovra-lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  // The dump becomes the pair's dump; an empty ".rules" older than it
  // completes the pair.
  bool install_dump(const std::string& dump) {
    char real[PATH_MAX];
    // A relative link target would be resolved from the private directory instead of the working
    // directory, so the link needs the absolute path. A dump that does not exist fails here.
    if (::realpath(dump.c_str(), real) == nullptr) return false;
    if (::symlink(real, (dir_ + ".rulesdump").c_str()) != 0) return false;
    const int fd = ::open((dir_ + ".rules").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A file just created would carry the current time and look newer than the dump; both its
    // times are set back to the epoch.
    const struct timespec old[2] = {{0, 0}, {0, 0}};
    const bool ok = ::futimens(fd, old) == 0;
    ::close(fd);
    return ok;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Passing a null pointer to printf's %s is undefined, so optional texts go through here.
const char* or_none(const char* text) { return text != nullptr ? text : "(none)"; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = parse(argc, argv, &o);
  if (parsed >= 0) return parsed;

  // Every file is checked before anything is loaded, so a refused one costs
  // no load and leaves nothing behind.
  if ((!o.rules.empty() && !usable("--rules", o.rules, false)) ||
      (!o.dump.empty() && !usable("--dump", o.dump, false)) ||
      (!o.options_dir.empty() && !usable("--options", o.options_dir, true)) ||
      (!o.whitelist.empty() && !usable("--whitelist", o.whitelist, false)) ||
      (!o.malware_dir.empty() && !usable("--malware-dir", o.malware_dir, true))) {
    return kExitNoRules;
  }
  std::string subject;
  if (!o.subject_file.empty()) {
    if (!read_subject("--subject-file", o.subject_file, &subject)) return kExitNoRules;
  } else if (!o.rinit) {
    subject = o.positional[1];
  }
  for (size_t i = 0; i < o.args.size(); ++i) {
    if (!o.arg_files[i]) continue;
    std::string bytes;
    if (!read_subject("--arg-file", o.args[i], &bytes)) return kExitNoRules;
    o.args[i] = std::move(bytes);
  }

  PrivateOptions priv;
  std::string loaded_from;  // what a load failure names
  if (!o.options_dir.empty()) {
    std::string dir = o.options_dir;
    if (dir.back() != '/') dir += '/';
    if (!ovra_internal::set_options_dir(dir.c_str())) return usage_error("options path too long");
    loaded_from = "the options directory " + dir;
  } else if (!o.rules.empty() || !o.dump.empty()) {
    if (!priv.make() || (!o.dump.empty() && !priv.install_dump(o.dump)) ||
        !ovra_internal::set_options_dir(priv.dir().c_str())) {
      const int err = errno;
      std::fprintf(stderr, "ovra-check: cannot prepare a private options directory for %s (%s)\n",
                   (o.dump.empty() ? o.rules : o.dump).c_str(), std::strerror(err));
      return kExitNoRules;
    }
    loaded_from = o.dump.empty() ? o.rules : o.dump + " (the dump does not map at its address, or is damaged)";
  } else {
    loaded_from = "the options directory " + std::string(opts_path::options_dir());
  }
  GlobalCopyOptions copy{o.rules.empty() ? nullptr : o.rules.c_str(),
                         o.tenant.empty() ? nullptr : o.tenant.c_str()};
  const int32_t status = ovra_make_global_copy(&copy);
  if (status != OVRA_COPY_OK || ovra_check_chain_ready() == 0) {
    std::fprintf(stderr, "ovra-check: rules not loaded from %s (status %d: %s)\n", loaded_from.c_str(),
                 status, copy_status_text(status));
    return kExitNoRules;
  }

  alignas(8) unsigned char wl_storage[OVRA_STRMAP_SIZE] = {};
  StrMap* wl = reinterpret_cast<StrMap*>(wl_storage);
  if (!o.whitelist.empty()) {
    ovra_read_whitelist_from_file(wl, o.whitelist.c_str());
    // The reader keeps what it could read and says nothing: a file of which
    // it read no entry at all is no rules whitelist.
    if (wl->nnodes == 0 && ovra_get_default_wl_entry() == nullptr) {
      ovra_free_rules_whitelist(wl);
      ovra_free_global_copy();
      return file_error("--whitelist", o.whitelist, "no whitelist entry read (not a rules whitelist file?)");
    }
  }
  if (!o.malware_dir.empty()) ovra_set_malware_directory_config(o.malware_dir.c_str());
  const std::string& script = o.rinit ? o.positional[0] : o.script;
  if (!script.empty()) ovra_set_cur_php_fname(script.c_str(), o.whitelist.empty() ? nullptr : wl, 1);
  // The call as a host hands it over: the subject first, then the other
  // arguments.
  std::vector<OvraArg> args;
  if (!o.rinit) {
    args.push_back({subject.data(), subject.size()});
    for (const std::string& a : o.args) args.push_back({a.data(), a.size()});
  }
  OvraCall call{};
  call.function = o.rinit ? nullptr : o.positional[0].c_str();
  call.args = args.empty() ? nullptr : args.data();
  call.arg_count = static_cast<uint32_t>(args.size());
  call.flags = (o.rinit ? OVRA_CALL_REQUEST_START : 0u) | (o.log ? OVRA_CALL_LOG : 0u);
  // The script is set above, with the whitelist given; a request start
  // judges it.
  call.script = nullptr;
  call.min_level = o.min_level;
  call.group_id = o.group_id;
  OvraJudgement j;
  if (ovra_judge_call(&call, &j) != OVRA_JUDGE_OK) {
    std::fprintf(stderr, "ovra-check: the call could not be judged\n");
    return kExitNoRules;
  }

  const bool matched = j.detected == 1 && j.recognizer != OVRA_RECOGNIZER_LOG;
  std::printf("detected: %u\n", j.detected);
  std::printf("rule_id: %d\n", j.rule_id);
  std::printf("recognizer: %u %s\n", j.recognizer, or_none(j.recognizer_name));
  std::printf("action: %s\n",
              j.action != OVRA_JUDGED_NONE ? ovra_judged_action_name(j.action) : "(none)");
  std::printf("block_mode: %u\n", j.block_mode);
  std::printf("description: %s\n", or_none(j.description));
  if (!subject.empty() && j.subject_mark != subject[0]) {
    std::printf("subject marked: %c\n", j.subject_mark);
  }
  if (j.logger_mode != 0) std::printf("logger mode: on, reported as internal\n");
  if (j.unjudged != OVRA_UNJUDGED_NO) std::printf("not judged: %s\n", ovra_unjudged_reason(j.unjudged));

  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  if (!o.whitelist.empty()) ovra_free_rules_whitelist(wl);
  ovra_free_global_copy();
  return matched ? kExitVerdict : 0;
}
