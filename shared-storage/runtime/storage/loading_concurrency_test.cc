// Loading while another process replaces the image: one forked writer
// installs a new generation of the image pair in a loop while several forked
// readers load and release in a loop. Every load must give a complete image
// of some generation; a half-written or mixed image would show up as a root
// record that does not match the generation it claims (its signature).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/storage/loading.h"
#include "support/fixture.h"
#include "support/options_dir.h"
#include "support/storage_images.h"
#include "runtime/storage/paths.h"

namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr int kReaders = 4;
// The race lasts at least kRunTime and until the writer has installed
// kMinInstalls generations, however slow the machine (a sanitizer build, a
// loaded two-core runner); kGiveUp bounds it.
constexpr auto kRunTime = std::chrono::milliseconds(1200);
constexpr int64_t kMinInstalls = 4;
constexpr auto kGiveUp = std::chrono::seconds(60);

// Generation g of the image: its sizes and texts all depend on g, so that an
// image mixed from two generations cannot match either.
ImageContent generation(int64_t g) {
  ImageContent s;
  s.signs = g;
  const std::string tag = "g" + std::to_string(g);
  for (int64_t i = 0; i < 3 + g % 5; ++i) s.black_urls.push_back(tag + "-url" + std::to_string(i));
  for (int64_t i = 0; i < g % 7; ++i) s.writeloggers.push_back(tag + "-log" + std::to_string(i));
  s.hooked = {{"eval", "Ed0"}, {tag + "_func", "As1"}};
  for (int64_t i = 0; i < 2 + g % 4; ++i) {
    RuleContent r;
    r.id = g * 100 + i;
    r.pattern = "^" + tag + "r" + std::to_string(i) + "x[0-9]+";
    r.sample = tag + "r" + std::to_string(i) + "x7";
    r.description = std::string(static_cast<size_t>(200 + 37 * (g % 11)), 'd');
    r.fp = {"^/" + tag + "/fp"};
    s.rules.push_back(r);
  }
  s.fp_lists.resize(static_cast<size_t>(g % 3));
  for (auto& list : s.fp_lists) list = {"^" + tag + "-safe"};
  return s;
}

struct ReaderResult {
  int64_t loads;
  int64_t failures;  // a status other than 0
  int64_t torn;      // status 0 with a root that is not a whole generation
  int64_t from_dump;
  int64_t generations_seen;
  char first_problem[160];
};

// How the writer installs a generation.
enum class Install {
  // New ".rules" written aside, then, under the exclusive lock, renamed into
  // place and its dump made and renamed into place.
  kRenameWithDump,
  // ".rules" rewritten in place while the exclusive lock is held; no dump.
  kRewriteInPlace,
};

bool lock_whole(int fd, short type) {
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLKW, &lk) == 0;
}

// The writer process: installs generations 2, 3, ... until the deadline has
// passed and it installed kMinInstalls of them, then raises `done`. Exits with 0
// when it got there before kGiveUp.
[[noreturn]] void run_writer(Install how, Clock::time_point deadline, std::atomic<int>* done) {
  const Clock::time_point give_up = Clock::now() + kGiveUp;
  const std::string file = opts_path::main_rules();
  const std::string fresh = file + ".new";
  const int lock_fd = ::open(opts_path::lock_file(), O_RDWR | O_CLOEXEC);
  if (lock_fd < 0) ::_exit(10);
  int64_t installed = 0;
  for (int64_t g = 2; (Clock::now() < deadline || installed < kMinInstalls) && Clock::now() < give_up;
       ++g, ++installed) {
    if (how == Install::kRenameWithDump) {
      write_global_image(fresh, generation(g));
      if (!lock_whole(lock_fd, F_WRLCK)) ::_exit(11);
      if (::rename(fresh.c_str(), file.c_str()) != 0) ::_exit(12);
      write_dump(file, opts_path::main_rules_dump());
    } else {
      if (!lock_whole(lock_fd, F_WRLCK)) ::_exit(11);
      write_global_image(file, generation(g));
    }
    if (!lock_whole(lock_fd, F_UNLCK)) ::_exit(13);
  }
  done->store(1);
  ::_exit(installed >= kMinInstalls ? 0 : 14);
}

// A reader process: loads, checks and releases until the writer is done, then
// writes its ReaderResult to `out`. A short pause after every load leaves the
// writer gaps to take its exclusive lock in (shared locks do not queue behind
// a waiting writer, so readers in a tight loop could starve it); a worker
// loads once in its life, not in a loop.
[[noreturn]] void run_reader(int out, const std::atomic<int>* done) {
  const Clock::time_point give_up = Clock::now() + kGiveUp;
  ReaderResult r;
  std::memset(&r, 0, sizeof r);
  std::set<int64_t> seen;
  auto problem = [&r](const std::string& what) {
    if (r.first_problem[0] == '\0') {
      std::snprintf(r.first_problem, sizeof r.first_problem, "%s", what.c_str());
    }
  };
  const struct timespec pause = {0, 200 * 1000};
  while (done->load() == 0 && Clock::now() < give_up) {
    ++r.loads;
    const int32_t status = ovra_make_global_copy(nullptr);
    if (status != 0) {
      ++r.failures;
      problem("status " + std::to_string(status));
      continue;
    }
    const GlobalData* root = ovra_get_global_data();
    const int64_t g = root != nullptr ? root->signs : 0;
    const std::string mismatch = g >= 1 ? root_mismatch(root, generation(g)) : "no generation";
    if (!mismatch.empty()) {
      ++r.torn;
      problem("generation " + std::to_string(g) + ": " + mismatch);
    }
    seen.insert(g);
    // A mapped dump starts 32 bytes into a page; a heap block does not.
    if (reinterpret_cast<uintptr_t>(loaded_image()) % 4096 == sizeof(MmapDumpHeader)) {
      ++r.from_dump;
    }
    ovra_free_global_copy();
    nanosleep(&pause, nullptr);
  }
  r.generations_seen = static_cast<int64_t>(seen.size());
  const bool sent = ::write(out, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::_exit(sent ? 0 : 1);
}

int exit_code(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void run_race(Install how) {
  OptionsDir dir;
  dir.make_lock_file();
  write_global_image(opts_path::main_rules(), generation(1));
  if (how == Install::kRenameWithDump) {
    write_dump(opts_path::main_rules(), opts_path::main_rules_dump());
  }
  const Clock::time_point deadline = Clock::now() + kRunTime;
  // Shared with the forked processes: raised by the writer when it is done.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* done = new (shared) std::atomic<int>(0);

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) run_writer(how, deadline, done);
  std::vector<std::pair<pid_t, int>> readers;
  for (int i = 0; i < kReaders; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_reader(fds[1], done);
    }
    ::close(fds[1]);
    readers.emplace_back(pid, fds[0]);
  }

  int64_t loads = 0;
  int64_t from_dump = 0;
  int64_t most_generations = 0;
  for (const auto& [pid, fd] : readers) {
    ReaderResult r;
    std::memset(&r, 0, sizeof r);
    const ssize_t n = ::read(fd, &r, sizeof r);
    ::close(fd);
    EXPECT_EQ(exit_code(pid), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(r.failures, 0) << r.first_problem;
    EXPECT_EQ(r.torn, 0) << r.first_problem;
    loads += r.loads;
    from_dump += r.from_dump;
    most_generations = std::max(most_generations, r.generations_seen);
  }
  EXPECT_EQ(exit_code(writer), 0) << "the writer failed or installed too few generations";
  ::munmap(shared, sizeof(std::atomic<int>));
  // The readers really raced the writer.
  EXPECT_GE(most_generations, 2);
  std::printf("loads %lld (from the dump %lld), most generations seen by one reader %lld\n",
              static_cast<long long>(loads), static_cast<long long>(from_dump),
              static_cast<long long>(most_generations));
}

TEST(LoadingConcurrency, RenamedPairWithDump) { run_race(Install::kRenameWithDump); }

TEST(LoadingConcurrency, RewriteInPlaceUnderTheLock) { run_race(Install::kRewriteInPlace); }

}  // namespace
