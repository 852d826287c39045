// One run at a time per directory: see run_lock.h.
#include "make-storage/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "make-storage/fail.h"

// Tries the lock without blocking first, so the waiting message appears only when the directory is
// really held elsewhere.
void hold_directory_lock(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed open also sets rc to -1, so errno from either call reaches the same [0224] message
  // below.
  int rc = fd < 0 ? -1 : ::flock(fd, LOCK_EX | LOCK_NB);
  if (rc != 0 && fd >= 0 && errno == EWOULDBLOCK) {
    std::fflush(stdout);
    std::fprintf(stderr, "[0223] Waiting for another make-storage run in %s\n", dir);
    std::fflush(stderr);
    // A signal can interrupt the blocking wait with EINTR, which is no failure, so the wait starts
    // again.
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    const int err = errno;
    die("[0224] Cannot lock the directory %s (Errno:%d, %s)\n", dir, err, std::strerror(err));
  }
  // The descriptor stays open (and locked) until the process ends.
}

void testing_stop_point(const char* point) {
  const char* wanted = std::getenv("OVRA_TESTING_STOP_AT");
  if (wanted == nullptr || std::strcmp(wanted, point) != 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Output is flushed before this because a stopped process would keep buffered text to itself.
  std::raise(SIGSTOP);
}
