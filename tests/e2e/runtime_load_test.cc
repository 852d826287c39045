// The runtime library on files the real make-storage made: an options
// directory holding the example image, its dump and the per-script files, as a
// package installs them, loaded the way a worker loads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dumper/mmap_dump.h"
#include "layout/global_data.h"
#include "run_tool.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/script_rules.h"

namespace fs = std::filesystem;

namespace {

// Ids of a rule list, walked in order.
std::vector<int64_t> ids_of(const Rule* rule) {
  std::vector<int64_t> ids;
  for (; rule != nullptr; rule = rule->next) {
    const int64_t id = rule->id;  // packed field: copied before push_back binds to it
    ids.push_back(id);
  }
  return ids;
}

// The ids under each "id:" of the example rules file, in file order, and those
// of the rules of one host script.
std::vector<int64_t> example_ids(const std::string& script = "") {
  std::ifstream in(std::string(EXAMPLE_RULES) + "/rules.yaml");
  std::vector<int64_t> ids;
  int64_t current = -1;
  bool in_rules = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("rules:")) in_rules = true;
    if (!in_rules) continue;
    const size_t id = line.find(" id: ");
    if (id != std::string::npos && line.find_first_not_of(' ') == id + 1) {
      current = std::stoll(line.substr(id + 5));
      if (script.empty()) ids.push_back(current);
    }
    const size_t s = line.find(" script: ");
    if (!script.empty() && s != std::string::npos) {
      std::string value = line.substr(s + 9);
      if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')) value = value.substr(1, value.size() - 2);
      if (value == script) ids.push_back(current);
    }
  }
  return ids;
}

class InstalledOptions : public testing::Test {
 protected:
  void SetUp() override {
    // The tool builds in a scratch copy of the sources, as a package build
    // does, and the results are installed under the options directory.
    const std::string opts = options_.path();
    ASSERT_EQ(install_rules(EXAMPLE_RULES, sources_.path(), opts), "");
    ASSERT_TRUE(ovra_internal::set_options_dir(opts.c_str()));
  }
  void TearDown() override {
    ovra_free_global_copy();
    ovra_internal::set_options_dir(nullptr);
  }

  TempDir sources_, options_;
};

TEST_F(InstalledOptions, WorkerMapsTheDumpAndFindsTheRulesOfTheSources) {
  GlobalCopyOptions options{nullptr, nullptr};
  ASSERT_EQ(ovra_make_global_copy(&options), OVRA_COPY_OK);
  GlobalData* root = ovra_get_global_data();
  ASSERT_NE(root, nullptr);

  // The image is the dump, mapped at its recorded address.
  const std::string dump = read_text(options_.file(".rulesdump"));
  MmapDumpHeader header;
  std::memcpy(&header, dump.data(), sizeof header);
  const auto at = reinterpret_cast<uintptr_t>(loaded_image());
  EXPECT_EQ(at, header.mapping_address + 32);
  EXPECT_GE(reinterpret_cast<uintptr_t>(root), at);
  EXPECT_LT(reinterpret_cast<uintptr_t>(root), at + header.image_length);

  EXPECT_EQ(ids_of(root->rules), example_ids());
  EXPECT_NE(map_get_(slot_hooked_funcs(), "system"), nullptr);

  // A reload is a release followed by a new load, with the same contents.
  const std::vector<int64_t> before = ids_of(root->rules);
  ovra_free_global_copy();
  ovra_free_global_copy();
  ASSERT_EQ(ovra_make_global_copy(&options), OVRA_COPY_OK);
  EXPECT_EQ(ids_of(ovra_get_global_data()->rules), before);
}

TEST_F(InstalledOptions, WithoutTheDumpTheRulesFileIsRestored) {
  fs::remove(options_.file(".rulesdump"));
  GlobalCopyOptions options{nullptr, nullptr};
  ASSERT_EQ(ovra_make_global_copy(&options), OVRA_COPY_OK);
  EXPECT_EQ(ids_of(ovra_get_global_data()->rules), example_ids());
}

TEST_F(InstalledOptions, ScriptRulesAreFoundForTheirScriptOnly) {
  GlobalCopyOptions options{nullptr, nullptr};
  ASSERT_EQ(ovra_make_global_copy(&options), OVRA_COPY_OK);
  const char* script = "/var/www/site/wp-login.php";
  const std::vector<int64_t> expected = example_ids(script);
  ASSERT_FALSE(expected.empty()) << "the example rules name this host script";
  int token = 0;
  ScriptRuleSet* set = ovra_get_script_rules(script, &token, 0);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(ids_of(set->first_rule), expected);
  int other = 0;
  EXPECT_EQ(ovra_get_script_rules("/var/www/site/index.php", &other, 0), nullptr);
}

TEST_F(InstalledOptions, ScriptRuleFilesLoadFromTheDumpOrTheFile) {
  GlobalCopyOptions options{nullptr, nullptr};
  ASSERT_EQ(ovra_make_global_copy(&options), OVRA_COPY_OK);
  const std::string scripts = options_.file("phptarvosy.compiled.rules");
  const std::vector<std::string> names = {"/var/www/site/wp-login.php", "/var/www/site/wp-admin/admin-ajax.php",
                                          "/var/www/site/xmlrpc.php", "*"};
  // Without its dump a script's rules come from its ".srule" file, on the heap.
  char hex[64];
  ovra_make_sha256_ex(names[1].c_str(), names[1].size() + 1, hex);
  fs::remove(scripts + "/autorules." + std::string(hex, 64) + ".sruledump");
  // A token identifies the current script: one per script, or the memo of
  // the slot would answer with the first script's rules.
  std::vector<int> tokens(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ScriptRuleSet* set = ovra_get_script_rules(names[i].c_str(), &tokens[i], 1);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(ids_of(set->first_rule), example_ids(names[i]));
    // (The others map their dumps unless their address range happens to be
    // taken in this process; then they come from the file too.)
    if (i == 1) {
      EXPECT_TRUE(set->release == std::free) << "restored from the file";
    }
  }
  int token = 0;
  EXPECT_EQ(ovra_get_script_rules(names[0].c_str(), &token, 3), nullptr);
  EXPECT_EQ(ovra_get_script_rules(names[0].c_str(), &token, -1), nullptr);

  // After the queue is freed a known script's file is read again.
  ovra_free_queue();
  int again = 0;
  ScriptRuleSet* set = ovra_get_script_rules(names[2].c_str(), &again, 0);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(ids_of(set->first_rule), example_ids(names[2]));
}

}  // namespace
