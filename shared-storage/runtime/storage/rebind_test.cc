// Re-binding skips stored expressions that are already bound to the built-in
// tables, and still re-binds the others.
#include <pcre.h>

#include <gtest/gtest.h>

#include "runtime/storage/rebind.h"

namespace {

TEST(Rebind, OnlyExpressionsBoundToOtherTablesNeedIt) {
  const char* error = nullptr;
  int offset = 0;
  pcre* plain = pcre_compile("ab+c", 0, &error, &offset, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(expression_is_bound(plain));

  // Tables from pcre_maketables() count as foreign even if their contents equal the built-in ones,
  // because the check looks only at whether the stored pointer is null.
  const unsigned char* tables = pcre_maketables();
  pcre* own = pcre_compile("ab+c", 0, &error, &offset, tables);
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(expression_is_bound(own));
  // The block is already in host byte order, so this call only swaps its tables pointer for null.
  ASSERT_EQ(pcre_pattern_to_host_byte_order(own, nullptr, nullptr), 0);
  EXPECT_TRUE(expression_is_bound(own)) << "re-bound to the built-in tables";

  // Zeroed bytes lack PCRE's magic number, so pcre_fullinfo() fails before the null tables pointer
  // could pass as bound.
  unsigned char not_a_pattern[64] = {};
  EXPECT_FALSE(expression_is_bound(not_a_pattern)) << "a block PCRE rejects is handed to it";

  pcre_free(plain);
  pcre_free(own);
  pcre_free(const_cast<unsigned char*>(tables));
}

}  // namespace
