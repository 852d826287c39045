// Tests of the failure exits: the message, its stream, the exit status, and
// that progress text still buffered on stdout comes out before the message.
#include "make-storage/fail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace {

TEST(Die, WritesTheMessageAndExitsWithMinusOne) {
  EXPECT_EXIT(die("[%04d] Something wrong with %s\n", 156, "bin"), testing::ExitedWithCode(255),
              "^\\[0156\\] Something wrong with bin\n$");
}

// The death test captures stderr only; stdout is pointed at the same file, as
// in a log that takes both streams, to see the order in which they arrive.
TEST(Die, BufferedStdoutComesBeforeTheMessage) {
  struct Case {
    const char* what;
    void (*fail)();
    const char* combined;
  } cases[] = {
      {"die", [] { die("[0001] on stderr\n"); }, "^Create x \\[x.tmp\\] file\\.\\.\\. \\[0001\\] on stderr\n$"},
      {"die_stdout", [] { die_stdout("[0157] on stdout\n"); },
       "^Create x \\[x.tmp\\] file\\.\\.\\. \\[0157\\] on stdout\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          ::dup2(2, 1);
          std::setvbuf(stdout, nullptr, _IOFBF, 4096);
          std::printf("Create x [x.tmp] file... ");
          c.fail();
        },
        testing::ExitedWithCode(255), c.combined)
        << c.what;
  }
}

}  // namespace
