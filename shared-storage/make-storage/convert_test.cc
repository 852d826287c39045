// Whole-text conversions: bases, trailing characters, overflow, and the
// errno the numbered messages print; list values and leading integers.
#include "make-storage/convert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace {

TEST(Convert, UnsignedAndSignedWholeText) {
  struct Case {
    const char* text;
    bool ok;
    long value;  // expected value when ok
    int err;     // expected errno when not ok
  };
  const Case cases[] = {
      {"0x1F", true, 31, 0}, {"017", true, 15, 0}, {"0", true, 0, 0}, {"42", true, 42, 0},
      {"", false, 0, EINVAL}, {"08", false, 0, EINVAL}, {"1 ", false, 0, EINVAL},
      {"12a", false, 0, EINVAL}, {"-", false, 0, EINVAL}, {"high", false, 0, EINVAL},
      {"99999999999999999999999", false, 0, ERANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned long u = 7;
    long s = 7;
    EXPECT_EQ(parse_unsigned_value(c.text, &u), c.ok);
    if (c.ok) {
      EXPECT_EQ(u, static_cast<unsigned long>(c.value));
    } else {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(parse_signed_value(c.text, &s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.value);
    } else {
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(s, 7) << "the output is untouched on failure";
    }
  }
  long s = 0;
  EXPECT_TRUE(parse_signed_value("-0x10", &s));
  EXPECT_EQ(s, -16);
}

TEST(ListValues, SplitTrimAndConvert) {
  EXPECT_EQ(split_list_value(" a ,b,, c\t,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_list_value("").empty());
  EXPECT_TRUE(split_list_value(" , ").empty());
  EXPECT_EQ(leading_int("  42abc"), 42);
  EXPECT_EQ(leading_int("-7"), -7);
  EXPECT_EQ(leading_int("yes"), 0);
  EXPECT_EQ(leading_int("4294967297"), 1);  // wraps as glibc's atoi does
}

}  // namespace
