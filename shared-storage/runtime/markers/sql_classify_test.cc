// Tests of the SQL write classifier, the owned-row insert test with the
// built-in and with file-defined exclude entries.
#include "runtime/markers/sql_classify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>


#include "runtime/markers/db_markers.h"

namespace {

// Checks the SQL classifier through tables of statements with expected answers, then through
// direct calls to its helpers. The owned-row tests run in a fixture that starts the markers state
// without a file, so they begin with the built-in exclude pair. One of them publishes a parsed
// record and later withdraws it to see the answers change both ways. Several statements are padded
// to exact byte counts, so changing the key or the surrounding text shifts the limits they test.
struct Case {
  const char* name;
  std::string sql;
  int expected;
};

// Covers what may come before the keyword and what ends it. Blanks and opening brackets are
// skipped, while a letter, digit or underscore after the keyword makes it a different word.
TEST(SqlClassify, IsWrite) {
  const Case cases[] = {
      {"parentheses, blank, lower case", "(( insert into t values (1)", 1},
      {"update", "UPDATE wp_options SET x = 1", 1},
      {"replace", "replace into t values (1)", 1},
      {"leading control blanks", "\t\r\n (UPDATE t", 1},
      {"keyword alone", "REPLACE", 1},
      {"dollar ends the word", "insert$x", 1},
      {"longer word", "INSERTED", 0},
      {"underscore continues the word", "insert_x", 0},
      {"digit continues the word", "update2 t", 0},
      {"select", "SELECT * FROM t", 0},
      {"keyword not first", "x insert into t", 0},
      {"other leading byte", "; insert into t", 0},
      {"vertical tab is not skipped", "\vinsert into t", 0},
      {"empty", "", 0},
      {"blanks only", " ( \t", 0},
      {"truncated keyword", "INSER", 0},
  };
  // Passing size() instead of relying on a terminator tests the length argument; the case name
  // labels a failure.
  for (const Case& c : cases) EXPECT_EQ(ovra_sql_is_write(c.sql.data(), c.sql.size()), c.expected) << c.name;
  // Only "INS" is visible at length 3, although the full keyword lies in memory.
  EXPECT_EQ(ovra_sql_is_write("INSERT", 3), 0);  // the length bounds the text
  EXPECT_EQ(ovra_sql_is_write(nullptr, 0), 0);
}

// Both the text and the wanted word appear in either case, since the comparison folds both sides.
// Text shorter than the word, including empty text, must answer 0.
TEST(SqlClassify, FirstWord) {
  struct W {
    std::string text;
    const char* word;
    int expected;
  } cases[] = {
      {"Insert into", "INSERT", 1}, {"INSERT", "insert", 1}, {"INSERTs", "INSERT", 0},
      {"INSERT(", "INSERT", 1},     {"INS", "INSERT", 0},    {"", "INSERT", 0},
      {"INSERT\xc5", "INSERT", 1},  // bytes above 127 are no letters
  };
  for (const W& c : cases) EXPECT_EQ(ovra_sql_first_word_is(c.text.data(), c.text.size(), c.word), c.expected) << c.text;
}

// The 34 bytes of this key enter into the padding sums of the byte-limit cases.
const std::string kKey = "_transient_velkora_security_rules_";

// Gives each test its own startup and shutdown of the markers state. The fatal assertion in SetUp
// keeps a test body from running when startup gives another status.
class OwnedWrite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ovra_db_markers_startup(nullptr), OVRA_MARKERS_NO_FILE); }
  void TearDown() override { ovra_db_markers_shutdown(); }
  int owned(const std::string& sql) { return ovra_sql_is_owned_option_write(sql.data(), sql.size()); }
};

// Each refused statement departs from an accepted form at one stage of the scan: keyword, table
// part, column list, VALUES or the quoted key. The last cases move the key across the 256-byte
// limit.
TEST_F(OwnedWrite, BuiltInEntry) {
  // After the 11 bytes of "INSERT INTO", 250 blanks put the opening bracket past byte 256, so the
  // scan ends before it finds a column list. With 180 blanks the key ends at byte 250 and is
  // accepted.
  const std::string pad(250, ' ');
  const Case cases[] = {
      {"quoted names", "INSERT INTO `wp_options` (`option_name`, `option_value`, `autoload`) VALUES ('" + kKey +
                           "abc', 'x', 'no')", 1},
      {"plain names, mixed case", "insert into wp_options (OPTION_NAME,option_value) values ('" + kKey + "1','v')", 1},
      {"only the owned column", "INSERT INTO wp_options(option_name)VALUES('" + kKey + "')", 1},
      {"blanks everywhere", "  INSERT  INTO  db.`wp_options`  (  option_name  ,  x )\n VALUES \t(  '" + kKey + "x')", 1},
      {"other key", "INSERT INTO wp_options (option_name, option_value) VALUES ('_transient_other', 'x')", 0},
      {"key prefix in another case", "INSERT INTO wp_options (option_name) VALUES ('_TRANSIENT_VELKORA_SECURITY_RULES_x')", 0},
      {"missing closing backquote", "INSERT INTO wp_options (`option_name, option_value) VALUES ('" + kKey + "x', 'v')", 0},
      {"owned column not first", "INSERT INTO wp_options (option_value, option_name) VALUES ('" + kKey + "x', 'v')", 0},
      {"longer column name", "INSERT INTO wp_options (option_names) VALUES ('" + kKey + "x')", 0},
      {"replace is not an insert", "REPLACE INTO wp_options (option_name) VALUES ('" + kKey + "x')", 0},
      {"foreign byte before the list", "INSERT INTO wp_options; (option_name) VALUES ('" + kKey + "x')", 0},
      {"bracket in the column list", "INSERT INTO t (option_name, f(x)) VALUES ('" + kKey + "x')", 0},
      {"no comma or bracket after the name", "INSERT INTO t (option_name x) VALUES ('" + kKey + "x')", 0},
      {"select instead of values", "INSERT INTO t (option_name) SELECT '" + kKey + "'", 0},
      {"unquoted value", "INSERT INTO t (option_name) VALUES (" + kKey + ")", 0},
      {"double-quoted value", "INSERT INTO t (option_name) VALUES (\"" + kKey + "\")", 0},
      {"empty column name", "INSERT INTO t (``) VALUES ('" + kKey + "')", 0},
      {"VALUES within 256 bytes", "INSERT INTO" + std::string(180, ' ') + "t (option_name) VALUES ('" + kKey + "')", 1},
      {"VALUES after byte 256", "INSERT INTO" + pad + "t (option_name) VALUES ('" + kKey + "')", 0},
      // The column list ends early; the key prefix ends at byte 256, then at 257.
      {"key prefix ends at byte 256", "INSERT INTO t (option_name)" + std::string(186, ' ') + "VALUES ('" + kKey + "')", 1},
      {"key prefix crosses byte 256", "INSERT INTO t (option_name)" + std::string(187, ' ') + "VALUES ('" + kKey + "')", 0},
      {"not an insert", "UPDATE wp_options SET option_name = '" + kKey + "'", 0},
  };
  // The padded pair works out as 27 bytes up to the closing bracket, 186 blanks, 9 bytes of VALUES
  // and opening quote, and 34 of key, which makes 256. One more blank gives 257 and the answer 0.
  for (const Case& c : cases) EXPECT_EQ(owned(c.sql), c.expected) << c.name;
  // The key prefix must lie within the statement's length.
  std::string full = "INSERT INTO t (option_name) VALUES ('" + kKey + "x')";
  // The text after the key is 3 bytes long, so cutting 4 removes the key's last underscore, while
  // cutting 3 leaves the key whole.
  EXPECT_EQ(ovra_sql_is_owned_option_write(full.data(), full.size() - 4), 0);
  EXPECT_EQ(ovra_sql_is_owned_option_write(full.data(), full.size() - 3), 1);
  EXPECT_EQ(ovra_sql_is_owned_option_write(nullptr, 0), 0);
}

// Shows that a published record replaces the built-in pair instead of adding to it, and that
// withdrawing the record brings the pair back.
TEST_F(OwnedWrite, EntriesOfThePublishedRecord) {
  static MarkerSet file;  // stays valid while published
  // Two entries share option_name, so a match on the second needs the search to go on after the
  // first prefix fails. The literal is there because parsing refuses a set without one.
  const std::string data = "ovra-db-markers 1\neval(\nexclude meta_key _secret_\nexclude option_name _mine_\n"
                           "exclude option_name _Other_\n";
  // The fatal assertion stops the test before a record that failed to parse could be published.
  ASSERT_EQ(ovra_db_markers_parse(&file, data.data(), data.size()), OVRA_MARKERS_OK);
  ovra_db_markers_publish(&file);
  // The column is written in upper case to match without regard to case, while "_Other_" must keep
  // its capital. A prefix counts only with its own column, so "_secret_" under option_name answers
  // 0.
  const Case cases[] = {
      {"first entry", "INSERT INTO wp_postmeta (`META_KEY`, meta_value) VALUES ('_secret_1', 'x')", 1},
      {"second entry", "INSERT INTO wp_options (option_name) VALUES ('_mine_x')", 1},
      {"a later entry of the same column", "INSERT INTO wp_options (option_name) VALUES ('_Other_x')", 1},
      {"prefix of another column", "INSERT INTO wp_options (option_name) VALUES ('_secret_1')", 0},
      {"the built-in pair is not in the file", "INSERT INTO wp_options (option_name) VALUES ('" + kKey + "x')", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(owned(c.sql), c.expected) << c.name;
  // Position 1 skips the bracket and length 8 covers the name; one byte less must not match as a
  // partial name.
  EXPECT_EQ(ovra_sql_owned_any_col("(meta_key)", 1, 8), 1);
  EXPECT_EQ(ovra_sql_owned_any_col("(meta_ke)", 1, 7), 0);

  // With nothing published the built-in pair applies.
  ovra_db_markers_publish(nullptr);
  EXPECT_EQ(owned("INSERT INTO t (option_name) VALUES ('" + kKey + "x')"), 1);
  // The file's own entry must stop applying once its record is withdrawn.
  EXPECT_EQ(owned("INSERT INTO t (meta_key) VALUES ('_secret_1')"), 0);
  EXPECT_EQ(ovra_sql_owned_any_col("option_name", 0, 11), 1);
}

// In this text the column starts at 2 and is 11 bytes long, and the value starts at 15, just after
// its quote. The text has 25 bytes.
TEST(SqlClassify, OwnedHelpers) {
  const char* t = "x(Option_Name,'_k_value')";
  EXPECT_EQ(ovra_sql_owned_col_eq(t, 2, 11, "option_name", 11), 1);
  EXPECT_EQ(ovra_sql_owned_col_eq(t, 2, 10, "option_name", 11), 0);
  // Differs only in the last letter, so the comparison has to reach the end of the name.
  EXPECT_EQ(ovra_sql_owned_col_eq(t, 2, 11, "option_namf", 11), 0);
  const size_t n = strlen(t);
  EXPECT_EQ(ovra_sql_owned_match(t, n, 2, 11, 15, "OPTION_NAME", 11, "_k_", 3), 1);
  // Same position as the match above, but the prefix differs in case and must fail.
  EXPECT_EQ(ovra_sql_owned_match(t, n, 2, 11, 15, "OPTION_NAME", 11, "_K_", 3), 0);
  EXPECT_EQ(ovra_sql_owned_match(t, 17, 2, 11, 15, "OPTION_NAME", 11, "_k_", 3), 0);  // cut by the length
  // A value position of 26 lies beyond the text and must be refused before the remaining length is
  // computed.
  EXPECT_EQ(ovra_sql_owned_match(t, n, 2, 11, n + 1, "OPTION_NAME", 11, "_", 1), 0);
  EXPECT_EQ(ovra_sql_skip_ws(" \t\r\nx ", 6, 0), 4u);
  // With blanks up to the end, the answer is the length itself.
  EXPECT_EQ(ovra_sql_skip_ws("   ", 3, 1), 3u);
  EXPECT_EQ(ovra_sql_skip_ws("\v", 1, 0), 0u);
}

// Goes through all 256 byte values, so a character wrongly added to a class fails as surely as one
// left out. The counter is an int because an unsigned char would wrap to 0 and never reach 256.
TEST(SqlClassify, CharacterClasses) {
  for (int c = 0; c < 256; c++) {
    // The expected classes are spelled out here instead of calling the functions under test.
    const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    const bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    const bool head = ws || ident || c == '(' || c == ')' || c == ',' || c == '.' || c == '`';
    const unsigned char b = static_cast<unsigned char>(c);
    // Comparing an int with a bool means the function must return exactly 1 for a member, not just
    // a non-zero value.
    EXPECT_EQ(ovra_sql_ws(b), ws) << c;
    EXPECT_EQ(ovra_sql_ident(b), ident) << c;
    EXPECT_EQ(ovra_sql_head_char(b), head) << c;
  }
}

}  // namespace
