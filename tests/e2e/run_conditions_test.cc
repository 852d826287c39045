// The tool under an operator's bad day, through the real binary: two runs
// overlapping in one directory, a file system that fills up while a dump is
// written, sources that are no regular files, and a dump aimed at its own
// source.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) { return std::string(E2E_FIXTURES) + "/" + name; }

bool restores(const std::string& path) {
  void* image = brp_restore_dump(path.c_str(), kImageKey);
  std::free(image);
  return image != nullptr;
}

// ---- a run in the background ---------------------------------------------------------

// make-storage started in `cwd` with its output in files of `logs`, with
// OVRA_TESTING_STOP_AT=`stop_at` when that is not empty. Killed and reaped
// when the object dies, whatever the test did.
class BackgroundRun {
 public:
  BackgroundRun(const std::string& cwd, const std::vector<std::string>& args,
                const std::string& logs, const std::string& name, const std::string& stop_at = "")
      : out_(logs + "/" + name + ".out"), err_(logs + "/" + name + ".err") {
    pid_ = fork();
    if (pid_ != 0) return;
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(120);
    }
    if (stop_at.empty()) {
      unsetenv("OVRA_TESTING_STOP_AT");
    } else {
      setenv("OVRA_TESTING_STOP_AT", stop_at.c_str(), 1);
    }
    std::vector<std::string> copies = args;
    std::vector<char*> argv{const_cast<char*>(MAKE_STORAGE_BIN)};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(MAKE_STORAGE_BIN, argv.data());
    _exit(121);
  }
  ~BackgroundRun() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Waits until the run has stopped itself at its stop point (true) or ended.
  bool wait_stopped() {
    int status = 0;
    if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    reaped_ = true;
    return false;
  }
  void resume() { kill(pid_, SIGCONT); }
  // Exit status once the run has ended.
  int wait_end() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // True when the run has ended (it is then reaped).
  bool ended() {
    int status = 0;
    if (reaped_) return true;
    if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  std::string err() const { return read_text(err_); }
  std::string out() const { return read_text(out_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// ---- overlapping runs ----------------------------------------------------------------

struct OverlapCase {
  const char* name;
  const char* fixture;
  std::vector<std::string> args;
  const char* stop_at;
  std::vector<std::string> temporaries;  // written by the first run before it stops
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class OverlappingRuns : public ::testing::TestWithParam<OverlapCase> {};

// The first run is held where it is about to read back and install what its
// build child wrote; a second run in the same directory must wait for it and
// never write the files the first is installing. Without the lock the second
// run rebuilt and installed everything meanwhile and the first one then
// installed a file that was not its own (or found none).
TEST_P(OverlappingRuns, SecondRunWaitsUntilTheFirstHasInstalled) {
  const OverlapCase& c = GetParam();
  TempDir dir, logs;
  copy_dir(fixture(c.fixture), dir.path());

  BackgroundRun first(dir.path(), c.args, logs.path(), "first", c.stop_at);
  ASSERT_TRUE(first.wait_stopped()) << first.out() << first.err();
  std::map<std::string, std::string> written;
  for (const std::string& name : c.temporaries) {
    ASSERT_TRUE(fs::exists(dir.file(name))) << name;
    written[name] = read_text(dir.file(name));
  }

  BackgroundRun second(dir.path(), c.args, logs.path(), "second");
  const std::string waiting = "[0223] Waiting for another make-storage run in .\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (second.err().find(waiting) == std::string::npos && !second.ended() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(second.ended()) << "the second run did not wait:\n" << second.out() << second.err();
  ASSERT_NE(second.err().find(waiting), std::string::npos) << second.err();
  // Held in its wait, the second run has written nothing.
  for (const auto& [name, bytes] : written) EXPECT_TRUE(read_text(dir.file(name)) == bytes) << name;

  first.resume();
  EXPECT_EQ(first.wait_end(), 0) << first.out() << first.err();
  EXPECT_EQ(second.wait_end(), 0) << second.out() << second.err();
  for (const std::string& name : c.temporaries) EXPECT_FALSE(fs::exists(dir.file(name))) << name;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (name == ".rules" || name.ends_with(".srule") || name.ends_with(".slist")) {
      EXPECT_TRUE(restores(entry.path())) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OverlappingRuns,
    ::testing::Values(OverlapCase{"Mkbin", "complete", {"mkbin"}, "mkbin-install", {".rules.raw"}},
                      OverlapCase{"Mksbins",
                                  "mksbins-scripts",
                                  {"mksbins", "rules.yaml"},
                                  "mksbins-install",
                                  {"autorules.slist.raw"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a full file system ----------------------------------------------------------------

// Runs `scenario` in a child process with a private mount namespace in which
// `mount_point` is a fresh tmpfs of `size` bytes; the scenario's text (or what
// went wrong) comes back. Empty with *skip set when the system does not let
// this process make one (not root, no namespaces).
std::string in_small_tmpfs(const std::string& mount_point, size_t size,
                           const std::function<std::string()>& scenario, std::string* skip) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    *skip = "no pipe";
    return "";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string text;
    const std::string options = "size=" + std::to_string(size);
    if (unshare(CLONE_NEWNS) != 0) {
      text = "SKIP unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      text = "SKIP mount tmpfs: " + std::string(std::strerror(errno));
    } else {
      text = scenario();
    }
    (void)!write(pipe_fds[1], text.data(), text.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  if (text.starts_with("SKIP ")) {
    *skip = text.substr(5);
    return "";
  }
  return text;
}

// Fills the file system at `dir` until about `keep` bytes are left.
void fill_leaving(const std::string& dir, uint64_t keep) {
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) return;
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes <= keep) return;
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)!posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - keep));
  close(fd);
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string skip_reason_if_not_root() {
  return geteuid() == 0 ? "" : "needs root for a private tmpfs (CI runs the tests as root)";
}

// A dump that does not fit is an ordinary failure: "fail", status 1, no
// temporary file, the older dump untouched. It used to be a SIGBUS half way
// through writing the mapping, with a dump-sized temporary file left.
TEST(FullFileSystem, MkdumpFailsCleanlyAndKeepsTheOldDump) {
  if (const std::string why = skip_reason_if_not_root(); !why.empty()) GTEST_SKIP() << why;
  TempDir sources, mnt;
  copy_dir(fixture("complete"), sources.path());
  ASSERT_EQ(run_tool(sources.path(), {"mkbin"}).status, 0);
  // Never read by mkdump; it must only survive.
  const std::string old_dump = "an older dump";
  ASSERT_GT(file_size(sources.file(".rules")), 3 * 4096u);

  std::string skip;
  const std::string text = in_small_tmpfs(mnt.path(), 16 << 20, [&] {
    write_text(mnt.file(".rulesdump"), old_dump);
    fill_leaving(mnt.path(), 8192);
    ToolResult r = run_tool(mnt.path(), {"mkdump", sources.file(".rules"), ".rulesdump"});
    std::ostringstream report;
    report << "status " << r.status << "\nout " << r.out << "tmp " << fs::exists(mnt.file(".rulesdump.tmp"))
           << "\nold " << (read_text(mnt.file(".rulesdump")) == old_dump) << "\n";
    return report.str();
  }, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(text, "status 1\nout Create .rulesdump [.rulesdump.tmp] file... fail\ntmp 0\nold 1\n");
}

// mksbins on a file system where the images fit but their dumps do not: the
// whole new set of images is installed, every dump is reported as not made
// ([0180]) and none is left, nor any temporary file; workers fall back to the
// plain files. It used to die with SIGBUS half way through installing.
TEST(FullFileSystem, MksbinsInstallsAConsistentSetWithoutDumps) {
  if (const std::string why = skip_reason_if_not_root(); !why.empty()) GTEST_SKIP() << why;
  TempDir probe, mnt;
  copy_dir(fixture("mksbins-scripts"), probe.path());
  ASSERT_EQ(run_tool(probe.path(), {"mksbins", "rules.yaml"}).status, 0);
  uint64_t images = 0;
  int image_count = 0;
  for (const auto& entry : fs::directory_iterator(probe.path())) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".srule") || name.ends_with(".slist")) {
      images += (file_size(entry.path()) + 4095) / 4096 * 4096;
      ++image_count;
    }
  }
  ASSERT_GT(image_count, 1);

  std::string skip;
  const std::string text = in_small_tmpfs(mnt.path(), 16 << 20, [&] {
    copy_dir(fixture("mksbins-scripts"), mnt.path());
    // Room for the images, each in whole pages, and not for one dump more.
    fill_leaving(mnt.path(), images);
    ToolResult r = run_tool(mnt.path(), {"mksbins", "rules.yaml"});
    std::ostringstream report;
    report << "status " << r.status << "\n";
    int installed = 0, dumps = 0, temporaries = 0;
    for (const auto& entry : fs::directory_iterator(mnt.path())) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".srule") || name.ends_with(".slist")) installed += restores(entry.path());
      if (name.ends_with("dump")) ++dumps;
      if (name.ends_with(".raw") || name.ends_with(".tmp")) ++temporaries;
    }
    size_t reported = 0;
    for (size_t at = 0; (at = r.err.find("[0180] ", at)) != std::string::npos; ++at) ++reported;
    report << "installed " << installed << "\ndumps " << dumps << "\ntemporaries " << temporaries
           << "\nreported " << reported << "\n";
    return report.str();
  }, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string n = std::to_string(image_count);
  EXPECT_EQ(text, "status 0\ninstalled " + n + "\ndumps 0\ntemporaries 0\nreported " + n + "\n");
}

// ---- sources that are no regular files ------------------------------------------------

struct SourceCase {
  const char* name;
  const char* file;  // replaced in the "complete" fixture
  std::function<void(const std::string& path)> make;
  std::string message;  // "%s" stands for the file's name
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class NoRegularSource : public ::testing::TestWithParam<SourceCase> {};

// Each of these used to hang for ever (a device that never ends) or to read
// as an empty text and fail with an unrelated message (a directory).
TEST_P(NoRegularSource, IsRefusedWithItsMessageAndKeepsTheOldImage) {
  const SourceCase& c = GetParam();
  TempDir dir;
  copy_dir(fixture("complete"), dir.path());
  ASSERT_EQ(run_tool(dir.path(), {"mkbin"}).status, 0);
  const std::string old_image = read_text(dir.file(".rules"));
  fs::remove(dir.file(c.file));
  c.make(dir.file(c.file));
  ToolResult r = run_tool(dir.path(), {"mkbin"});
  std::string message = c.message;
  message.replace(message.find("%s"), 2, c.file);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(message), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(read_text(dir.file(".rules")) == old_image);
  EXPECT_FALSE(fs::exists(dir.file(".rules.raw")));
}

void link_to(const char* target, const std::string& path) { fs::create_symlink(target, path); }

INSTANTIATE_TEST_SUITE_P(
    Files, NoRegularSource,
    ::testing::Values(
        SourceCase{"RulesYamlLinkToDevZero", "rules.yaml",
                   [](const std::string& p) { link_to("/dev/zero", p); },
                   "[0220] %s is not a regular file\n"},
        SourceCase{"RulesYamlLinkToDevUrandom", "rules.yaml",
                   [](const std::string& p) { link_to("/dev/urandom", p); },
                   "[0220] %s is not a regular file\n"},
        SourceCase{"RulesYamlDirectory", "rules.yaml",
                   [](const std::string& p) { fs::create_directory(p); },
                   "[0220] %s is not a regular file\n"},
        SourceCase{"RulesYamlFifo", "rules.yaml",
                   [](const std::string& p) { mkfifo(p.c_str(), 0644); },
                   "[0220] %s is not a regular file\n"},
        SourceCase{"RulesYamlHuge", "rules.yaml",
                   [](const std::string& p) {
                     write_text(p, "signs: 1\n");
                     fs::resize_file(p, (uint64_t{256} << 20) + 1);  // sparse
                   },
                   "[0221] %s is larger than 268435456 bytes\n"},
        SourceCase{"LineListLinkToDevZero", "black_urls_list",
                   [](const std::string& p) { link_to("/dev/zero", p); },
                   "[0220] %s is not a regular file\n"},
        SourceCase{"SuspiciousListDirectory", "suspicious_files_list.webshells",
                   [](const std::string& p) { fs::create_directory(p); },
                   "[0220] %s is not a regular file\n"},
        // There but unreadable: these used to read as an empty list.
        SourceCase{"LineListLinkLoop", "black_urls_list",
                   [](const std::string& p) { link_to("black_urls_list", p); },
                   "[0225] Can't open %s (Errno:40, Too many levels of symbolic links)\n"},
        SourceCase{"ExcludeListLinkLoop", "exclude_files_list",
                   [](const std::string& p) { link_to("exclude_files_list", p); },
                   "[0225] Can't open %s (Errno:40, Too many levels of symbolic links)\n"},
        // A regular file whose first read fails (offset 0 of a process's
        // memory is never mapped).
        SourceCase{"RceListReadError", "rce_patterns_list",
                   [](const std::string& p) { link_to("/proc/self/mem", p); },
                   "[0226] Can't read %s (Errno:5, Input/output error)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list without read permission (the usual way a list becomes unreadable)
// used to read as empty and the build to succeed without its entries. Root
// reads it all the same, so as root the tool runs under another user.
TEST(UnreadableSource, ListWithoutPermissionStopsTheBuildWithItsName) {
  const bool root = ::geteuid() == 0;
  const char* setpriv = "/usr/bin/setpriv";
  if (root && ::access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
  TempDir dir;
  copy_dir(fixture("complete"), dir.path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("black_urls_list").c_str(), 0), 0);
  const ToolResult r =
      root ? run_program(setpriv, dir.path(), {"--reuid=65534", "--regid=65534", "--clear-groups", MAKE_STORAGE_BIN, "mkbin"})
           : run_tool(dir.path(), {"mkbin"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[0225] Can't open black_urls_list (Errno:13, Permission denied)\n");
  EXPECT_FALSE(fs::exists(dir.file(".rules")));
  EXPECT_FALSE(fs::exists(dir.file(".rules.raw")));
}

// ---- a dump aimed at its source -------------------------------------------------------

// "mkdump .rules .rules" used to replace the image with a dump and say "done";
// through a link, or with the source at the temporary name, it must be
// refused as well, and the source kept.
TEST(MkdumpTarget, ThatIsTheSourceIsRefused) {
  TempDir dir;
  copy_dir(fixture("minimal"), dir.path());
  ASSERT_EQ(run_tool(dir.path(), {"mkbin"}).status, 0);
  const std::string image = read_text(dir.file(".rules"));
  fs::create_symlink(".rules", dir.file("link"));
  ASSERT_EQ(std::rename(dir.file(".rules").c_str(), dir.file("x.tmp").c_str()), 0);
  fs::create_symlink("x.tmp", dir.file(".rules"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"mkdump", ".rules", ".rules"}, "[0222] The dump .rules would replace its source .rules\n"},
      {{"mkdump", ".rules", "link"}, "[0222] The dump link would replace its source .rules\n"},
      {{"mkdump", "x.tmp", "x"}, "[0222] The dump x.tmp would replace its source x.tmp\n"},
  };
  for (const Case& c : cases) {
    ToolResult r = run_tool(dir.path(), c.args);
    EXPECT_EQ(r.status, 255) << c.args[2];
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_text(dir.file("x.tmp")) == image) << c.args[2];
  }
  // Another name is fine.
  EXPECT_EQ(run_tool(dir.path(), {"mkdump", ".rules", ".rulesdump"}).status, 0);
}

}  // namespace
