// The rule-set install: see install.h for the order of the steps and why.
#include "install-rules/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"

namespace install_rules {
namespace {

// The same bound as make-storage puts on a source file.
constexpr off_t kMaxSourceBytes = off_t{256} << 20;

const char kScriptDir[] = "phptarvosy.compiled.rules";
const char kLockFile[] = ".ovra-lock";
const char kDatabase[] = ".rules.v2";
const char kExcludeList[] = "pd-combined-compiled";
const char kSigDir[] = "sigs/PA_RULES_VERSION/";

std::string errtext(int err) { return std::to_string(err) + ", " + std::strerror(err); }

// Test hook: OVRA_TESTING_FAIL_AT=<step> makes that install step fail as if
// the system had refused it (EIO), after the steps before it took effect, so
// that a test sees them undone. Unset outside the tests.
bool injected_failure(const char* step) {
  const char* wanted = std::getenv("OVRA_TESTING_FAIL_AT");
  if (wanted == nullptr || std::strcmp(wanted, step) != 0) return false;
  errno = EIO;
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes the staging directory whatever happens.
class StagingDir {
 public:
  StagingDir() = default;
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
      std::fprintf(stderr, "[0520] Cannot remove the staging directory %s (%s)\n", path_.c_str(),
                   ec.message().c_str());
    }
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  bool make(const std::string& parent) {
    std::string templ = parent + "/.ovra-install.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return false;
    path_ = templ;
    return true;
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Where a tool is: $OVRA_MAKE_STORAGE / $OVRA_MAKE_DATABASE, else beside this
// program, else found through PATH.
std::string tool_path(const char* env, const char* name, const std::string& self) {
  const char* set = std::getenv(env);
  if (set != nullptr && *set != '\0') return set;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string dir;
  if (n > 0) {
    buf[n] = '\0';
    dir = std::filesystem::path(buf).parent_path().string();
  } else if (self.find('/') != std::string::npos) {
    dir = std::filesystem::path(self).parent_path().string();
  }
  if (!dir.empty()) {
    const std::string beside = dir + "/" + name;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return name;
}

class Installer {
 public:
  explicit Installer(const Request& req) : req_(req) {}
  int run();

 private:
  bool copy_sources(const std::string& to);
  bool copy_file(const std::string& from, const std::string& to);
  bool tool(const std::string& cwd, const std::vector<std::string>& args);
  bool build();
  bool load_staged();
  bool flush_staged();
  int switch_in();
  void print_tool_log();
  void remove_leftovers();

  const Request& req_;
  StagingDir stage_;
  std::string opts_;  // without a trailing "/"
  std::string make_storage_, make_database_;
  int log_fd_ = -1;
  long long signature_ = 0;
};

bool Installer::copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSourceBytes) {
    const int err = in < 0 ? errno : 0;
    if (in >= 0) ::close(in);
    std::fprintf(stderr, "[0506] Cannot read the source %s (%s)\n", from.c_str(),
                 err != 0 ? errtext(err).c_str() : "not a regular file of at most 256 MiB");
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  char buf[1 << 16];
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  const int err = errno;
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "[0507] Cannot copy the source %s into the staging directory (%s)\n",
                 from.c_str(), errtext(err).c_str());
  }
  return ok;
}

// The rule sources are the regular files of the directory (links followed);
// subdirectories and dot files are not sources.
bool Installer::copy_sources(const std::string& to) {
  DIR* d = ::opendir(req_.source_dir.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "[0505] Cannot read the source directory %s (%s)\n",
                 req_.source_dir.c_str(), errtext(errno).c_str());
    return false;
  }
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string from = req_.source_dir + "/" + e->d_name;
    struct stat st;
    if (::stat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!copy_file(from, to + "/" + e->d_name)) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

// Runs a tool in `cwd` with its output in the staging log; true on exit 0.
bool Installer::tool(const std::string& cwd, const std::vector<std::string>& args) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "[0509] Cannot run %s (%s)\n", args[0].c_str(), errtext(errno).c_str());
    return false;
  }
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::chdir(cwd.c_str()) != 0 || ::dup2(log_fd_, 1) < 0 || ::dup2(log_fd_, 2) < 0) _exit(126);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "[0509] Cannot run %s (%s)\n", argv[0], errtext(errno).c_str());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  print_tool_log();
  std::string cmd;
  for (size_t i = 1; i < args.size(); ++i) cmd += (i > 1 ? " " : "") + args[i];
  if (WIFEXITED(status)) {
    std::fprintf(stderr, "[0508] %s %s failed (exit status %d) on the sources of %s\n",
                 std::filesystem::path(args[0]).filename().c_str(), cmd.c_str(), WEXITSTATUS(status),
                 req_.source_dir.c_str());
  } else {
    std::fprintf(stderr, "[0508] %s %s failed (signal %d) on the sources of %s\n",
                 std::filesystem::path(args[0]).filename().c_str(), cmd.c_str(),
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0, req_.source_dir.c_str());
  }
  return false;
}

// The tools' own messages, on standard error, when one of them failed.
void Installer::print_tool_log() {
  if (::lseek(log_fd_, 0, SEEK_SET) != 0) return;
  char buf[4096];
  ssize_t n;
  std::fflush(stderr);
  while ((n = ::read(log_fd_, buf, sizeof buf)) > 0) {
    if (::write(2, buf, static_cast<size_t>(n)) != n) break;
  }
  // What was shown is not shown again after a later failure.
  if (::ftruncate(log_fd_, 0) == 0) ::lseek(log_fd_, 0, SEEK_SET);
}

bool Installer::build() {
  const std::string src = stage_ / "src";
  const std::string scripts = stage_ / kScriptDir;
  if (::mkdir(src.c_str(), 0755) != 0 || ::mkdir(scripts.c_str(), 0755) != 0) {
    std::fprintf(stderr, "[0504] Cannot make the staging directory in %s (%s)\n", opts_.c_str(),
                 errtext(errno).c_str());
    return false;
  }
  const std::string log = stage_ / "tools.log";
  log_fd_ = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd_ < 0) {
    std::fprintf(stderr, "[0504] Cannot make the staging directory in %s (%s)\n", opts_.c_str(),
                 errtext(errno).c_str());
    return false;
  }
  if (!copy_sources(src)) return false;
  const std::string& ms = make_storage_;
  // make-database runs mkbin's build itself and binds its database to the
  // image it installs; the dump is made from that image afterwards.
  if (!(req_.database ? tool(src, {make_database_}) : tool(src, {ms, "mkbin"})) ||
      !tool(src, {ms, "mkdump", ".rules", ".rulesdump"}) || !tool(src, {ms, "qtest", ".rulesdump"}) ||
      !tool(src, {ms, "test", ".rulesdump"})) {
    return false;
  }
  // mksbins makes no files (and says so, exit 0) when no rule names a script:
  // the empty directory then replaces the installed one. It reads back every
  // file it writes; the script list is loaded again below.
  if (!tool(scripts, {ms, "mksbins", src + "/rules.yaml"})) return false;

  // The staging directory becomes an options directory as it will be installed.
  std::vector<std::string> moved = {".rules", ".rulesdump"};
  if (req_.database) {
    moved.push_back(kDatabase);
    moved.push_back(kExcludeList);
  }
  for (const std::string& name : moved) {
    if (::rename((src + "/" + name).c_str(), (stage_ / name).c_str()) != 0) {
      std::fprintf(stderr, "[0504] Cannot make the staging directory in %s (%s)\n", opts_.c_str(),
                   errtext(errno).c_str());
      return false;
    }
  }
  const int lock = ::open((stage_ / kLockFile).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (lock < 0 || ::close(lock) != 0) {
    std::fprintf(stderr, "[0504] Cannot make the staging directory in %s (%s)\n", opts_.c_str(),
                 errtext(errno).c_str());
    return false;
  }
  return load_staged();
}

// The staged set loaded as a worker loads it: the chosen pair, the structures
// the checks walk, the script list; the signature comes from there.
bool Installer::load_staged() {
  if (!ovra_internal::set_options_dir(stage_.path().c_str())) {
    std::fprintf(stderr, "[0523] The path %s is too long\n", stage_.path().c_str());
    return false;
  }
  const int32_t status = ovra_make_global_copy(nullptr);
  // A database bound to the image serves beside it; one of its own rules
  // stands in for it.
  const bool database_ok =
      !req_.database || ovra_get_database_version() == 1 || ovra_pd_database_status() == OVRA_DB_BOUND;
  const bool ready = status == OVRA_COPY_OK && ovra_check_chain_ready() != 0;
  signature_ = ovra_get_current_db_sig();
  ovra_free_global_copy();
  ovra_internal::set_options_dir(nullptr);
  if (!ready || !database_ok) {
    std::fprintf(stderr, "[0510] The built rules do not load as a worker loads them (%s)\n",
                 !ready ? ("status " + std::to_string(status)).c_str()
                        : "the database is refused");
    return false;
  }
  return true;
}

// Everything to be installed reaches the disk before it is switched in, so
// that a crash after the switch cannot leave empty files behind.
bool Installer::flush_staged() {
  const auto flush = [](const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "[0512] Cannot flush %s to disk (%s)\n", p.c_str(), errtext(err).c_str());
    }
    return ok;
  };
  if (!flush(stage_ / ".rules") || !flush(stage_ / ".rulesdump")) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(stage_ / kScriptDir, ec)) {
    if (!flush(e.path().string())) return false;
  }
  if (!flush(stage_ / kScriptDir)) return false;
  if (req_.database && (!flush(stage_ / kDatabase) || !flush(stage_ / kExcludeList))) return false;
  return flush(stage_.path());
}

// One step of the switch and how to take it back.
struct Step {
  std::string what;
  std::function<bool()> undo;
};

int Installer::switch_in() {
  const std::string lock_path = opts_ + "/" + kLockFile;
  if (!exists(lock_path)) {
    // Without the lock file a worker never restores a ".rules" file.
    const int fd = ::open(lock_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0) {
      std::fprintf(stderr, "[0515] Cannot create the lock file %s (%s)\n", lock_path.c_str(),
                   errtext(errno).c_str());
      return kUnchanged;
    }
  }

  // One modification time for the new pair, later than every installed image
  // file (whole seconds, as the loader compares them).
  time_t when = std::time(nullptr);
  for (const std::string& rel : {std::string(".rules"), std::string(".rulesdump"),
                                 std::string(kSigDir) + ".rules", std::string(kSigDir) + ".rulesdump"}) {
    struct stat st;
    if (::stat((opts_ + "/" + rel).c_str(), &st) == 0 && st.st_mtime >= when) when = st.st_mtime + 1;
  }
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  for (const char* name : {".rules", ".rulesdump"}) {
    if (::utimensat(AT_FDCWD, (stage_ / name).c_str(), times, 0) != 0) {
      std::fprintf(stderr, "[0511] Cannot set the modification time of %s (%s)\n",
                   (stage_ / name).c_str(), errtext(errno).c_str());
      return kUnchanged;
    }
  }

  // What the switch replaces is kept first (hard links in the staging
  // directory), so that each step can be taken back.
  const std::string old_dir = stage_ / "old";
  if (::mkdir(old_dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "[0504] Cannot make the staging directory in %s (%s)\n", opts_.c_str(),
                 errtext(errno).c_str());
    return kUnchanged;
  }
  std::vector<std::string> replaced = {".rules", ".rulesdump"};
  if (req_.database) {
    replaced.push_back(kDatabase);
    replaced.push_back(kExcludeList);
  }
  for (const std::string& name : replaced) {
    const std::string cur = opts_ + "/" + name;
    if (exists(cur) && ::link(cur.c_str(), (old_dir + "/" + name).c_str()) != 0) {
      std::fprintf(stderr, "[0513] Cannot keep the installed %s while it is replaced (%s)\n",
                   cur.c_str(), errtext(errno).c_str());
      return kUnchanged;
    }
  }

  std::vector<Step> done;
  bool failed = false;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "[0514] Cannot install %s into %s (%s)\n", what.c_str(), opts_.c_str(),
                 errtext(errno).c_str());
    failed = true;
  };

  // 1. The per-script directory, in one exchange.
  {
    const std::string staged = stage_ / kScriptDir;
    const std::string target = opts_ + "/" + kScriptDir;
    const bool had = exists(target);
    const unsigned flags = had ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (injected_failure("scripts") ||
        ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
      fail(std::string(kScriptDir) + "/");
    } else {
      done.push_back({kScriptDir, [staged, target, had] {
                        return had ? ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(),
                                                 RENAME_EXCHANGE) == 0
                                   : ::rename(target.c_str(), staged.c_str()) == 0;
                      }});
    }
  }

  // 2. The image pair, ".rules" first, under the lock readers of ".rules" take.
  auto install_file = [&](const std::string& name, const char* step) {
    const std::string target = opts_ + "/" + name;
    const std::string backup = old_dir + "/" + name;
    const bool had = exists(backup);
    if (injected_failure(step) || ::rename((stage_ / name).c_str(), target.c_str()) != 0) {
      fail(name);
      return;
    }
    done.push_back({name, [target, backup, had] {
                      return had ? ::rename(backup.c_str(), target.c_str()) == 0
                                 : ::unlink(target.c_str()) == 0;
                    }});
  };
  if (!failed) {
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc = -1;
    if (lock_fd >= 0) {
      while ((rc = ::fcntl(lock_fd, F_SETLKW, &fl)) != 0 && errno == EINTR) {
      }
    }
    if (rc != 0) {
      std::fprintf(stderr, "[0503] Cannot lock %s (%s)\n", lock_path.c_str(), errtext(errno).c_str());
      failed = true;
    } else {
      install_file(".rules", "rules");
      if (!failed) install_file(".rulesdump", "rulesdump");
    }
    if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
  }

  // 3. The database: installed, or an older one moved out of the way.
  if (!failed && req_.database) {
    install_file(kExcludeList, "database");
    if (!failed) install_file(kDatabase, "database");
  } else if (!failed) {
    for (const std::string& rel : {std::string(kDatabase), std::string(kSigDir) + kDatabase}) {
      const std::string target = opts_ + "/" + rel;
      if (!exists(target)) continue;
      const std::string aside = old_dir + "/removed" + std::to_string(done.size());
      if (injected_failure("database") || ::rename(target.c_str(), aside.c_str()) != 0) {
        fail("(moving out the older database " + target + ")");
        break;
      }
      std::printf("[0519] Moved out the database %s: it holds an older rule set\n", target.c_str());
      done.push_back({rel, [target, aside] { return ::rename(aside.c_str(), target.c_str()) == 0; }});
    }
  }

  if (failed) {
    bool restored = true;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (!it->undo()) {
        std::fprintf(stderr, "[0517] Could not put back the earlier %s in %s (%s)\n",
                     it->what.c_str(), opts_.c_str(), errtext(errno).c_str());
        restored = false;
      }
    }
    if (restored) {
      std::fprintf(stderr, "[0516] Nothing installed: the rules in %s are those from before\n",
                   opts_.c_str());
      return kUnchanged;
    }
    return kNotRestored;
  }
  const int dfd = ::open(opts_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return kInstalled;
}

void Installer::remove_leftovers() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(opts_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".ovra-install.", 0) != 0 || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
    std::fprintf(stderr, "[0525] Removed %s, left by an install that did not finish%s\n",
                 e.path().c_str(), rm ? " (not all of it)" : "");
  }
}

int Installer::run() {
  make_storage_ = tool_path("OVRA_MAKE_STORAGE", "make-storage", req_.self_path);
  make_database_ = tool_path("OVRA_MAKE_DATABASE", "make-database", req_.self_path);
  opts_ = req_.options_dir;
  while (opts_.size() > 1 && opts_.back() == '/') opts_.pop_back();

  int dir_fd = -1;
  if (req_.check_only) {
    const char* tmp = std::getenv("TMPDIR");
    if (!stage_.make(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")) {
      std::fprintf(stderr, "[0504] Cannot make a staging directory (%s)\n", errtext(errno).c_str());
      return kUnchanged;
    }
  } else {
    if (::mkdir(opts_.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "[0501] Cannot open the options directory %s (%s)\n", opts_.c_str(),
                   errtext(errno).c_str());
      return kUnchanged;
    }
    dir_fd = ::open(opts_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      std::fprintf(stderr, "[0501] Cannot open the options directory %s (%s)\n", opts_.c_str(),
                   errtext(errno).c_str());
      return kUnchanged;
    }
    int rc = ::flock(dir_fd, LOCK_EX | LOCK_NB);
    if (rc != 0 && errno == EWOULDBLOCK) {
      std::fprintf(stderr, "[0502] Waiting for another install or make-storage run in %s\n",
                   opts_.c_str());
      while ((rc = ::flock(dir_fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
    }
    if (rc != 0) {
      std::fprintf(stderr, "[0503] Cannot lock %s (%s)\n", opts_.c_str(), errtext(errno).c_str());
      ::close(dir_fd);
      return kUnchanged;
    }
    // The lock is held until the process ends (dir_fd stays open). With it
    // held no other install runs: a staging directory found now was left by
    // one that was killed.
    remove_leftovers();
    if (!stage_.make(opts_)) {
      std::fprintf(stderr, "[0504] Cannot make the staging directory in %s (%s)\n", opts_.c_str(),
                   errtext(errno).c_str());
      return kUnchanged;
    }
  }

  if (!build()) {
    std::fprintf(stderr, "[0521] The rule set of %s was not installed: %s\n",
                 req_.source_dir.c_str(), req_.check_only ? "it does not build and verify"
                                                          : "the installed rules are unchanged");
    return kUnchanged;
  }
  if (req_.check_only) {
    std::printf("[0524] The rule set %lld of %s builds and verifies\n", signature_,
                req_.source_dir.c_str());
    return kInstalled;
  }
  if (!flush_staged()) {
    std::fprintf(stderr, "[0521] The rule set of %s was not installed: the installed rules are unchanged\n",
                 req_.source_dir.c_str());
    return kUnchanged;
  }
  const int status = switch_in();
  if (status == kInstalled) {
    std::printf("[0518] Installed the rule set %lld of %s into %s\n", signature_,
                req_.source_dir.c_str(), opts_.c_str());
  }
  return status;
}

}  // namespace

int run(const Request& req) {
  Installer installer(req);
  const int status = installer.run();
  std::fflush(nullptr);
  return status;
}

}  // namespace install_rules
