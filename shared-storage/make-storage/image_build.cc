/*
 * Computes image sizes and handles the life of the child process that builds an image. The child
 * leaves through end_child(), while the parent blocks in wait_build_child(), which returns only
 * for status 0 and otherwise deletes the leftovers before it ends the process. Syncing the
 * directory is a separate step whose failures are ignored.
 */
#include "make-storage/image_build.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

int32_t image_size(uint64_t measured) {
  // The sum is made in 64 bits before the range check; a measured 1000 gives 1100.
  const uint64_t size = measured + measured / 10;
  return size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? 0 : static_cast<int32_t>(size);
}

pid_t fork_flushed() {
  std::fflush(stdout);
  std::fflush(stderr);
  return fork();
}

void end_child() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(0);
}

void remove_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) unlink(path.c_str());
}

void wait_build_child(pid_t pid, const ChildMessages& m, const std::vector<std::string>* leftovers) {
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR starts it again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("%s", m.fork_error);
  }
  const bool failed = (WIFEXITED(status) && WEXITSTATUS(status) != 0) || WIFSIGNALED(status);
  // A child that failed half way (a full disk, a build error) leaves no
  // temporary file behind; the installed files were never touched.
  if (failed && leftovers != nullptr) remove_files(*leftovers);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) die_stdout(m.exited, WEXITSTATUS(status));
  if (WIFSIGNALED(status)) die_stdout(m.signaled, WTERMSIG(status));
}

void sync_current_directory() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}
