// Tests of the runtime settings: APPLICATION_ID and the tenant test, script
// name normalisation, the prefixed name and its length limit, the current
// script's whitelist entry across repeated and forced sets, the malware
// directory descriptor and the internal configuration reader.
#include "runtime/identity/settings.h"
#include "runtime/storage/whitelist.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "containers/strmap.h"
#include "support/fixture.h"

namespace {

using namespace test_support;

// Sets or unsets a variable for the life of the object.
class ScopedEnv {
 public:
  // A name without a value is unset for the life of the object, while an empty string is set as an
  // empty value, so the two cases stay distinct. Only the pointer to the name is kept, so the name
  // must outlive the object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string first, because the pointer from getenv may stop being
    // valid once setenv or unsetenv changes the variable.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that did not exist before is unset again rather than left empty.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Takes ownership of a malloc'ed result: copies it into a string, then frees it. Null becomes
// "(null)", so a test can compare every outcome as text, and free accepts null.
std::string take(char* heap) {
  std::string s = heap != nullptr ? heap : "(null)";
  free(heap);
  return s;
}

// ---- environment and tenant -------------------------------------------------------

TEST(Settings, ApplicationIdFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
  };
  // "unset" and "empty" reach the default by different routes: getenv gives null, or the value is
  // refused for having no characters. 255 characters plus the NUL just fill the 256-byte tenant
  // buffer. 256 characters pass the character check but are then replaced by "-1" for their
  // length.
  const Case cases[] = {
      {"plain", "site-01", "site-01"},
      {"underscore and digits", "A_9", "A_9"},
      {"unset", std::nullopt, "-1"},
      {"empty", "", "-1"},
      {"space", "site 01", "-1"},
      {"dot", "a.b", "-1"},
      {"slash", "../x", "-1"},
      {"non-ASCII", "caf\xc3\xa9", "-1"},
      {"255 characters", std::string(255, 'a'), std::string(255, 'a')},
      {"256 characters", std::string(256, 'a'), "-1"},
      {"300 characters", std::string(300, 'b'), "-1"},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so the variable is restored before the next case sets it.
    ScopedEnv env("APPLICATION_ID", c.value);
    EXPECT_EQ(take(ovra_read_application_id()), c.want) << c.name;
  }
}

TEST(Settings, GetenvDefaults) {
  ScopedEnv unset("OVRA_TEST_UNSET", std::nullopt);
  // "=" is outside the accepted letters, digits, "_" and "-", so this variable exists but its
  // value is refused.
  ScopedEnv bad("OVRA_TEST_BAD", "a=b");
  // The name is checked before the default is considered, so a null or empty name gives null even
  // with a usable default.
  EXPECT_EQ(take(ovra_getenv(nullptr, "d")), "(null)");
  EXPECT_EQ(take(ovra_getenv("", "d")), "(null)");
  EXPECT_EQ(take(ovra_getenv("OVRA_TEST_UNSET", nullptr)), "(null)");
  EXPECT_EQ(take(ovra_getenv("OVRA_TEST_UNSET", "")), "(null)");
  EXPECT_EQ(take(ovra_getenv("OVRA_TEST_UNSET", "d")), "d");
  EXPECT_EQ(take(ovra_getenv("OVRA_TEST_BAD", "d")), "d");
}

class SettingsTest : public ::testing::Test {
 protected:
  // The settings are process-wide and would otherwise leak into the next test. The script is
  // cleared first, which also deselects its whitelist entry, before the map used for the lookup is
  // released.
  void TearDown() override {
    ovra_set_cur_php_fname(nullptr, nullptr, 0);
    ovra_set_tenant(nullptr);
    ovra_set_malware_directory_config(nullptr);
    ovra_free_internal_config();
    map_deinit_(&map_);
  }

  // Stores `entry` as the whitelist value of `key` in map_.
  void put(const char* key, const unsigned char* entry) { map_set_(&map_, key, &entry, sizeof entry); }

  // Its values are the entry pointers themselves, not the bytes they point to, so the arrays
  // passed to put() must live as long as the map is used.
  StrMap map_{};
};

TEST_F(SettingsTest, TenantValidity) {
  struct Case {
    const char* name;
    std::optional<std::string> tenant;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "t1", true},
      {"null", std::nullopt, false},
      {"empty", "", false},
      {"no application", "-1", false},
      {"-12 is a tenant", "-12", true},
      {"255 characters", std::string(255, 'x'), true},
      {"256 characters", std::string(256, 'x'), false},
  };
  for (const Case& c : cases) {
    const char* text = c.tenant ? c.tenant->c_str() : nullptr;
    // Compares addresses, not text: a valid tenant comes back as the very pointer that was passed
    // in.
    EXPECT_EQ(ovra_tenant_of(text), c.valid ? text : nullptr) << c.name;
    // A known tenant is set first, so that an invalid one is seen to empty the buffer rather than
    // leave the old value there.
    ovra_set_tenant("before");
    ovra_set_tenant(text);
    EXPECT_EQ(std::string(ovra_get_cur_tenant()), c.valid ? *c.tenant : "") << c.name;
  }
}

// ---- script names ----------------------------------------------------------------

TEST(Settings, ScriptNameNormalisation) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "/srv/a(1).php(3) : x" is cut at the colon, then the walk back passes the space and "(3)" and
  // stops at the "p" of ".php". The next character is "(", so the cut is made there and the
  // earlier "(1)" is never reached. In "(12) : x" the walk runs off the front without meeting a
  // path character, so nothing more is cut.
  const Case cases[] = {
      {"/srv/a.php(12) : eval()'d code", "/srv/a.php"},
      {"/srv/a.php(12) : runtime-created function", "/srv/a.php"},
      {"/srv/b.php", "/srv/b.php"},
      {"C:/x", "C"},
      {"/srv/a.php : x", "/srv/a.php "},  // no "(" after the path: only cut at ":"
      {"/srv/a(1).php(3) : x", "/srv/a(1).php"},
      {"(12) : x", "(12) "},  // all decoration: stays as cut
      {":x", ""},
      {"/srv/a.php(12)(3) : x", "/srv/a.php"},
      {"/a:b:c", "/a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The function shortens the name in place, so it needs a writable copy.
    std::string buf = c.in;
    ovra_extract_correct_php_script_name(buf.data());
    // Compared as a C string because buf keeps its old size; only the NUL inside it has moved.
    EXPECT_STREQ(buf.c_str(), c.want) << c.in;
  }
}

TEST_F(SettingsTest, PrefixedName) {
  struct Case {
    const char* name;
    std::optional<std::string> tenant;
    std::string script;
    std::string want;
  };
  const std::string t255(255, 't');
  // "/" + tenant + script must fit 4096 bytes with its NUL.
  const std::string fits = "/" + std::string(4096 - 2 - 255 - 1, 's');
  // fits has 3839 characters, so "/" + 255 + 3839 makes 4095, or 4096 with the NUL. One more
  // character overflows the prefixed buffer, and the prefixed name is emptied rather than cut. The
  // script name alone still fits its own buffer.
  const std::string too_long = fits + "s";
  const Case cases[] = {
      {"absolute", "t1", "/srv/a.php", "/t1/srv/a.php"},
      {"normalised first", "t1", "/srv/a.php(3) : x", "/t1/srv/a.php"},
      {"relative", "t1", "srv/a.php", ""},
      {"no tenant", std::nullopt, "/srv/a.php", ""},
      {"tenant -1", "-1", "/srv/a.php", ""},
      {"just fits", t255, fits, "/" + t255 + fits},
      {"one too long", t255, too_long, ""},
  };
  for (const Case& c : cases) {
    // The tenant goes first, since the prefixed name is built when the script is set and not when
    // the tenant changes.
    ovra_set_tenant(c.tenant ? c.tenant->c_str() : nullptr);
    // Forced, because consecutive cases use the same script: without force the call would return
    // early and keep the prefixed name of the previous case.
    ovra_set_cur_php_fname(c.script.c_str(), nullptr, 1);
    EXPECT_EQ(std::string(ovra_get_cur_php_fname_prefixed()), c.want) << c.name;
  }
}

TEST_F(SettingsTest, SetScriptRecordsNameLengthAndToken) {
  const char* name = "/srv/a.php(7) : eval()'d code";
  ovra_set_cur_php_fname(name, nullptr, 0);
  EXPECT_STREQ(ovra_get_cur_php_fname(), "/srv/a.php");
  EXPECT_EQ(cur_php_fname_len(), strlen("/srv/a.php"));
  // The token is the caller's own pointer, still leading to the undecorated-by-nothing original
  // text, while the stored name is a normalised copy.
  EXPECT_EQ(cur_php_fname_token(), name);
  // The result is the first character of the name, not 1.
  EXPECT_EQ(ovra_isset_cur_php_fname(), '/');

  ovra_reset_cur_php_fname();
  EXPECT_STREQ(ovra_get_cur_php_fname(), "");
  EXPECT_EQ(cur_php_fname_len(), 0u);
  EXPECT_EQ(cur_php_fname_token(), nullptr);
  EXPECT_EQ(ovra_isset_cur_php_fname(), 0);
}

TEST_F(SettingsTest, LongScriptNameIsCutAt4095) {
  const std::string name = "/" + std::string(5000, 'n');
  ovra_set_cur_php_fname(name.c_str(), nullptr, 0);
  // The name has 5001 characters; 4095 are kept so that the NUL fits the 4096-byte buffer.
  EXPECT_EQ(cur_php_fname_len(), kScriptNameCapacity - 1);
  EXPECT_EQ(std::string(ovra_get_cur_php_fname()), name.substr(0, kScriptNameCapacity - 1));
  EXPECT_STREQ(ovra_get_cur_php_fname_prefixed(), "");  // no tenant
}

TEST_F(SettingsTest, IssetIsTheSignedFirstCharacter) {
  ovra_set_cur_php_fname("\xc3\xa9t\xc3\xa9.php", nullptr, 0);
  // The byte 0xc3 reads as -61 when signed, so callers must test for nonzero and not for a
  // positive result.
  EXPECT_EQ(ovra_isset_cur_php_fname(), static_cast<signed char>(0xc3));
  EXPECT_LT(ovra_isset_cur_php_fname(), 0);
}

TEST_F(SettingsTest, WhitelistEntryOnRepeatedAndForcedSets) {
  // Both arrays hold the same bytes; the test tells them apart by address alone.
  const unsigned char first[4] = {};
  const unsigned char second[4] = {};
  put("/srv/a.php", first);
  ovra_set_cur_php_fname("/srv/a.php", &map_, 0);
  EXPECT_EQ(cur_wl_entry(), first);

  put("/srv/a.php", second);
  const std::string same = "/srv/a.php";  // another reference, the same text
  // The early return compares text, so a different pointer with equal text still counts as the
  // same script.
  ovra_set_cur_php_fname(same.c_str(), &map_, 0);
  EXPECT_EQ(cur_wl_entry(), first) << "same name without force keeps the entry";
  EXPECT_NE(cur_php_fname_token(), same.c_str()) << "and changes nothing else";

  ovra_set_cur_php_fname(same.c_str(), &map_, 1);
  EXPECT_EQ(cur_wl_entry(), second) << "force looks it up again";
  EXPECT_EQ(cur_php_fname_token(), same.c_str());

  ovra_set_cur_php_fname("/srv/other.php", &map_, 0);
  EXPECT_EQ(cur_wl_entry(), nullptr) << "a script without entry has none";
}

TEST_F(SettingsTest, ForcedSetOfTheCurrentNameBufferLooksTheEntryUpAgain) {
  // What a host does after a reload: the entry was forgotten, the name kept.
  const unsigned char e[4] = {};
  ovra_set_cur_php_fname("/srv/a.php", &map_, 0);
  ASSERT_EQ(cur_wl_entry(), nullptr);
  put("/srv/a.php", e);
  // Source and destination are the same buffer here, which is why the setter uses memmove and does
  // not clear the name before copying. Force is needed, as the name equals the current one.
  ovra_set_cur_php_fname(ovra_get_cur_php_fname(), &map_, 1);
  EXPECT_STREQ(ovra_get_cur_php_fname(), "/srv/a.php");
  EXPECT_EQ(cur_php_fname_len(), strlen("/srv/a.php"));
  EXPECT_EQ(cur_wl_entry(), e);
}

TEST_F(SettingsTest, EntryIsLookedUpUnderTheNormalisedName) {
  const unsigned char e[4] = {};
  put("/srv/a.php", e);
  // The map key is the plain path, so this finds the entry only because the lookup comes after the
  // decoration is removed.
  ovra_set_cur_php_fname("/srv/a.php(9) : eval()'d code", &map_, 0);
  EXPECT_EQ(cur_wl_entry(), e);
}

TEST_F(SettingsTest, BracketNamesAndNull) {
  const unsigned char e[4] = {};
  put("/srv/a.php", e);

  ovra_set_cur_php_fname("/srv/a.php", &map_, 0);
  // The bracket test comes before the name comparison, so such a name never replaces the current
  // script.
  ovra_set_cur_php_fname("[no active file]", &map_, 0);
  EXPECT_STREQ(ovra_get_cur_php_fname(), "/srv/a.php") << "[ without force changes nothing";
  EXPECT_EQ(cur_wl_entry(), e);

  ovra_set_cur_php_fname("[no active file]", &map_, 1);
  EXPECT_STREQ(ovra_get_cur_php_fname(), "") << "[ with force clears";
  EXPECT_EQ(cur_wl_entry(), nullptr);
  EXPECT_EQ(cur_php_fname_token(), nullptr);

  ovra_set_cur_php_fname("/srv/a.php", &map_, 0);
  // Null clears even without force, unlike a bracket name.
  ovra_set_cur_php_fname(nullptr, &map_, 0);
  EXPECT_STREQ(ovra_get_cur_php_fname(), "") << "null clears";
  EXPECT_STREQ(ovra_get_cur_php_fname_prefixed(), "");
  EXPECT_EQ(cur_wl_entry(), nullptr);
}

// ---- switches ------------------------------------------------------------------

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST_F(SettingsTest, MalwareDirectoryDescriptor) {
  TempDir tmp;
  const std::string dir = tmp.file("malware");
  const std::string file = tmp.file("plain");
  std::filesystem::create_directory(dir);
  std::ofstream(file) << "x";

  ovra_set_malware_directory_config(dir.c_str());
  EXPECT_EQ(malware_dir_path(), dir.c_str()) << "the path itself is kept, not a copy";
  const int fd = malware_dir_fd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  const std::string missing = tmp.file("missing");
  // The old descriptor is closed before the new open, and that open fails, so it cannot take over
  // the old number and hide the close from the check below.
  ovra_set_malware_directory_config(missing.c_str());
  EXPECT_EQ(malware_dir_fd(), -1);
  EXPECT_FALSE(fd_open(fd)) << "the previous descriptor is closed";
  EXPECT_EQ(malware_dir_path(), missing.c_str());

  // O_DIRECTORY makes the open fail for anything that is not a directory.
  ovra_set_malware_directory_config(file.c_str());
  EXPECT_EQ(malware_dir_fd(), -1) << "a plain file is not a directory";

  ovra_set_malware_directory_config(dir.c_str());
  ASSERT_GE(malware_dir_fd(), 0);
  const int again = malware_dir_fd();
  ovra_set_malware_directory_config("");
  EXPECT_EQ(malware_dir_fd(), -1);
  EXPECT_FALSE(fd_open(again));
  ovra_set_malware_directory_config(nullptr);
  EXPECT_EQ(malware_dir_path(), nullptr);
}

TEST(Settings, TestEnvironmentSwitchIsOff) {
  ovra_check_test_enabled();
  EXPECT_EQ(ovra_is_test_env_enabled(), 0);
}

// ---- internal configuration ----------------------------------------------------------

class InternalConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { ovra_free_internal_config(); }

  // Each call writes a new file, in binary mode so that "\r\n" arrives unchanged. The temporary
  // stream is destroyed at the end of its statement, which flushes and closes the file before the
  // reader opens it.
  void read(const std::string& text) {
    const std::string path = tmp_.file("config" + std::to_string(files_++));
    std::ofstream(path, std::ios::binary) << text;
    ovra_read_internal_config(path.c_str());
  }

  // Keeps a missing key (nullopt) apart from a key with an empty value, and copies the text
  // because the next read releases the map.
  static std::optional<std::string> get(const std::string& key) {
    const char* v = ovra_get_config_key(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  TempDir tmp_;
  int files_ = 0;
};

TEST_F(InternalConfigTest, LinesAreSplitAtTheFirstEqualsSignAndTrimmed) {
  // "#" starts no comment, and an empty key is stored like any other. For a repeated key the last
  // line wins; "grow" and "shrink" check that the new value gets storage of its own size, not that
  // of the first insert.
  read("  a = b  \n"
       "x=y=z\n"
       "#c=d\n"
       "no equals sign\n"
       "=empty key\n"
       "empty value=\n"
       "crlf=v\r\n"
       "\ttab\t=\t1 2\t\n"
       "dup=1\n"
       "dup=2\n"
       "grow=1\n"
       "grow=a much longer value than before\n"
       "shrink=a much longer value than after\n"
       "shrink=2\n"
       "last=no newline");
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  // Keys are trimmed when read but not when looked up, so " a " finds nothing.
  const Case cases[] = {
      {"a", "b"},           {"x", "y=z"},   {"#c", "d"},         {"no equals sign", std::nullopt},
      {"", "empty key"},    {"empty value", ""}, {"crlf", "v"},   {"tab", "1 2"},
      {"dup", "2"},         {"last", "no newline"}, {" a ", std::nullopt},
      {"grow", "a much longer value than before"}, {"shrink", "2"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.key), c.want) << "key \"" << c.key << "\"";
}

TEST_F(InternalConfigTest, LongLinesAreReadInPieces) {
  // The buffer holds 29999 characters; the rest of a line is a line of its own.
  const std::string x(kConfigLineCapacity - 1 - 2, 'x');
  // "p=" plus 29997 characters fills the buffer exactly, so "q=r" is read as a separate setting.
  // In the second line the leftover "tail" has no "=" and is dropped, and "after" shows that
  // reading continues normally.
  read("p=" + x + "q=r\n" + "k=" + x + "tail\n" + "after=1\n");
  EXPECT_EQ(get("p"), x);
  EXPECT_EQ(get("q"), "r");
  EXPECT_EQ(get("k"), x);
  EXPECT_EQ(get("tail"), std::nullopt);
  EXPECT_EQ(get("after"), "1");
}

TEST_F(InternalConfigTest, ReadingAgainReplacesTheConfiguration) {
  read("old=1\nshared=a\n");
  read("shared=b\n");
  EXPECT_EQ(get("old"), std::nullopt);
  EXPECT_EQ(get("shared"), "b");
  // The old map is released before the file is opened, so a failed open does not bring back or
  // keep earlier settings.
  ovra_read_internal_config(tmp_.file("missing").c_str());
  EXPECT_EQ(get("shared"), std::nullopt) << "an unreadable file leaves it empty";
  ovra_read_internal_config(nullptr);
  // Releasing zeroes the map, so a repeated call finds no nodes or buckets and has nothing to
  // release.
  ovra_free_internal_config();
  ovra_free_internal_config();
  EXPECT_EQ(get("shared"), std::nullopt);
}

}  // namespace
