// The auxiliary tables of an image; see aux_tables.h.
#include "make-storage/aux_tables.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "make-storage/convert.h"
#include "make-storage/fail.h"
#include "make-storage/yaml_keys.h"
#include "make-storage/yaml_tokens.h"

// ---- constant tables ------------------------------------------------------

// Codes are not positions: "NoCommand" is 255, 36..46 follow it, "gzuncompress"
// is 47 near the end. The runtime and the host module rely on these codes.
const FuncTableEntry kFuncTable[kFuncTableEntries + 1] = {
    {1, 0, "Reserved"},
    {1, 1, "AnyOp"},
    {1, 2, "BAD"},
    {1, 3, "file_get_contents"},
    {1, 4, "file_put_contents"},
    {1, 5, "curl_exec"},
    {1, 6, "fopen"},
    {1, 7, "fwrite"},
    {1, 8, "mysql_query"},
    {1, 9, "mail"},
    {1, 10, "include"},
    {1, 11, "include_once"},
    {1, 12, "require"},
    {1, 13, "require_once"},
    {1, 14, "curl_init"},
    {1, 15, "symlink"},
    {1, 16, "socket_connect"},
    {1, 17, "register_shutdown_function"},
    {1, 18, "register_tick_function"},
    {1, 19, "base64_decode"},
    {1, 20, "str_rot13"},
    {1, 21, "str_replace"},
    {1, 22, "gzinflate"},
    {1, 23, "assert"},
    {1, 24, "exec"},
    {1, 25, "passthru"},
    {1, 26, "gzdeflate"},
    {1, 27, "system"},
    {1, 28, "shell_exec"},
    {1, 29, "proc_open"},
    {1, 30, "popen"},
    {1, 31, "curl_multi_exec"},
    {1, 32, "parse_ini_file"},
    {1, 33, "show_source"},
    {1, 34, "eval"},
    {1, 35, "pcntl_exec"},
    {1, 255, "NoCommand"},
    {1, 36, "BadRCE"},
    {1, 37, "BadSuspicious"},
    {1, 38, "BadUrl"},
    {1, 39, "rawurldecode"},
    {1, 40, "preg_replace"},
    {1, 41, "trim"},
    {1, 42, "create_function"},
    {1, 43, "call_user_func"},
    {1, 44, "set_exception_handler"},
    {1, 45, "openssl_decrypt"},
    {1, 46, "strrev"},
    {1, 48, "obf_ops"},
    {1, 49, "string_ops"},
    {1, 50, "exec"},
    {1, 51, "file"},
    {1, 52, "url"},
    {1, 53, "mail"},
    {1, 54, "fsockopen"},
    {1, 55, "stream_socket_client"},
    {1, 56, "pfsockopen"},
    {1, 47, "gzuncompress"},
    {1, 57, "move_uploaded_file"},
    {0, 0, ""},
};

const char* const kEnvNames[kEnvNameCount] = {
    "REQUEST_METHOD", "PHPE_REQUEST_METHOD", "QUERY_STRING",     "DOCUMENT_ROOT",
    "PHPE_DOCUMENT_ROOT", "SERVER_NAME",     "PHPE_SERVER_NAME", "SCRIPT_NAME",
    "SCRIPT_FILENAME",  "REQUEST_SCHEME",    "PHPE_REQUEST_SCHEME", "SERVER_PORT",
    "PHPE_REQUEST_URI", "REMOTE_ADDR",       "REQUEST_URI",      "SCRIPT_URI",
    "PHPE_SCRIPT_URI",  "HTTP_JENKINS_JOB",  "HTTP_TEST_SUITE",  "HTTP_REPEATER_HASH",
    "HTTP_HOST",
};

// ---- server variables -----------------------------------------------------

uint8_t ovra_env_gencrc(const char* text) {
  uint8_t crc = 0xFF;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    crc ^= *p;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x31)
                              : static_cast<uint8_t>(crc << 1);
    }
  }
  return crc;
}

namespace {

// The slots lie at an unaligned offset of the root record.
char* load_slot(const EnvNameTable* t, size_t i) {
  char* p;
  std::memcpy(&p, reinterpret_cast<const unsigned char*>(t) + i * sizeof(char*), sizeof p);
  return p;
}

void store_slot(EnvNameTable* t, size_t i, char* p) {
  std::memcpy(reinterpret_cast<unsigned char*>(t) + i * sizeof(char*), &p, sizeof p);
}

}  // namespace

void ovra_make_env_table(Region* region, EnvNameTable* env_names, int mode) {
  if (mode == 0) {
    std::memset(static_cast<void*>(env_names), 0, sizeof *env_names);
    for (const char* name : kEnvNames) {
      const uint8_t slot = ovra_env_gencrc(name);
      if (const char* taken = load_slot(env_names, slot)) {
        die("[0122] Something wrong on env table generation %s with %s\n", name, taken);
      }
      char* copy = brp_strdup(region, name);
      if (copy == nullptr) die("[0123] Something wrong with mem alloc for env table for string %s\n", name);
      store_slot(env_names, slot, copy);
    }
    return;
  }
  for (const char* name : kEnvNames) {
    const char* stored = load_slot(env_names, ovra_env_gencrc(name));
    if (stored == nullptr) die("[0120] Something wrong on env table test can't find %s\n", name);
    if (std::strcmp(stored, name) != 0) {
      die("[0121] Something wrong on env table test wrong value %s=>%s\n", name, stored);
    }
  }
}

// ---- YAML sections ------------------------------------------------------

namespace {

constexpr size_t kKeyMax = 4095;

// Tracks a section that starts at a key scalar with the section's name and,
// counting block-sequence starts and entries against block ends, ends when a
// block end brings the depth back to 0. This fits the supported shape, a
// block sequence of single-key mappings: every entry's mapping closes with a
// block end of its own, the sequence with one more.
class NestedSection {
 public:
  explicit NestedSection(const char* name) : name_(name) {}

  // Feeds one token. Returns true when the token is a scalar inside the
  // section (the section's own name included); t.is_key() tells key from
  // value.
  bool feed(const KeyValueWalk& t) {
    switch (t.type()) {
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_ENTRY_TOKEN:
        if (in_) ++depth_;
        return false;
      case YAML_BLOCK_END_TOKEN:
        if (in_ && --depth_ <= 0) {
          in_ = false;
          depth_ = 0;
        }
        return false;
      case YAML_SCALAR_TOKEN:
        if (!in_) {
          if (!t.at_key(name_)) return false;
          in_ = true;
          depth_ = 0;
        }
        return true;
      default:
        return false;
    }
  }

 private:
  const char* name_;
  bool in_ = false;
  int depth_ = 0;
};

// A section that starts at a key scalar with the section's name and ends at
// the first block end inside it.
class FlatSection {
 public:
  explicit FlatSection(const char* name) : name_(name) {}

  // Feeds one token. Returns true for a value scalar inside the section.
  bool feed(const KeyValueWalk& t) {
    switch (t.type()) {
      case YAML_BLOCK_END_TOKEN:
        in_ = false;
        return false;
      case YAML_SCALAR_TOKEN:
        if (!in_) {
          if (t.at_key(name_)) in_ = true;
          return false;
        }
        return !t.is_key();
      default:
        return false;
    }
  }

 private:
  const char* name_;
  bool in_ = false;
};

}  // namespace

int make_transformators(const char* path, StrMap* hooked_funcs, Region* region, int mode) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0084] Failed to initialize parser!\n", "[0085] Failed to open file!\n");
  NestedSection section(yaml_key::kPrefixSection);
  char key[kKeyMax + 1] = "";
  KeyValueWalk walk(tokens);
  while (walk.next()) {
    if (!section.feed(walk)) continue;
    if (walk.is_key()) {
      const size_t n = walk.scalar_length() < kKeyMax ? walk.scalar_length() : kKeyMax;
      std::memcpy(key, walk.scalar(), n);
      key[n] = '\0';
      continue;
    }
    if (key[0] == '\0') continue;
    const char* name = walk.scalar();
    if (mode != 0) {
      const auto* code = static_cast<const char*>(map_get_(hooked_funcs, name));
      if (code != nullptr && code[kHookLetter] != key[0]) return 1;
      continue;
    }
    if (brp_map_get_(hooked_funcs, name, region) != nullptr) continue;
    // The hook code is the key followed by "s0"; keys are single letters.
    char code[kKeyMax + 3];
    const size_t n = std::strlen(key);
    std::memcpy(code, key, n);
    code[n] = kHookSafe;
    code[n + 1] = kHookFlagsBase;
    code[n + 2] = '\0';
    if (brp_map_set_(hooked_funcs, name, code, static_cast<int32_t>(n + 3), region) != 0) {
      die("Something wrong on fields reading\n");
    }
  }
  return 0;
}

int make_danger(const char* path, StrMap* hooked_funcs, Region* region, int mode) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0114] Failed to initialize parser!\n", "[0115] Failed to open file!\n");
  NestedSection section(yaml_key::kDangerSection);
  KeyValueWalk walk(tokens);
  while (walk.next()) {
    if (!section.feed(walk) || walk.is_key()) continue;
    const char* name = walk.scalar();
    if (mode != 0) {
      const auto* code = static_cast<const char*>(map_get_(hooked_funcs, name));
      if (code != nullptr && code[kHookDanger] != kHookDangerous) return 1;
      continue;
    }
    if (auto* code = static_cast<char*>(brp_map_get_(hooked_funcs, name, region))) {
      code[kHookDanger] = kHookDangerous;
    }
  }
  return 0;
}

int make_writeloggers(const char* path, StrMap* writeloggers, Region* region, int mode) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0116] Failed to initialize parser!\n", "[0117] Failed to open file!\n");
  FlatSection section(yaml_key::kWriteloggersSection);
  KeyValueWalk walk(tokens);
  while (walk.next()) {
    if (!section.feed(walk)) continue;
    const char* name = walk.scalar();
    if (mode != 0) {
      if (map_get_(writeloggers, name) == nullptr) return 1;
      continue;
    }
    if (brp_map_get_(writeloggers, name, region) != nullptr) continue;
    writeloggers->tmp.i32 = 1;
    // A writelogger that cannot be stored is not reported; the check mode of
    // the restore test finds it missing.
    brp_map_set_(writeloggers, name, writeloggers->tmp.bytes, sizeof(int32_t), region);
  }
  return 0;
}

int make_signs(const char* path, void* signs, Region* /*region*/, int mode) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0180] Failed to initialize parser!\n", "[0181] Failed to open file!\n");
  FlatSection section(yaml_key::kSignsSection);
  KeyValueWalk walk(tokens);
  while (walk.next()) {
    if (!section.feed(walk)) continue;
    const char* text = walk.scalar();
    long value = 0;
    if (!parse_signed_value(text, &value)) {
      const int err = errno;
      die("[0200] Can't convert a %s signed long (Errno:%d, %s)\n", text, err, std::strerror(err));
    }
    const int64_t v = value;
    if (mode == 0) {
      std::memcpy(signs, &v, sizeof v);
      return 0;
    }
    int64_t stored;
    std::memcpy(&stored, signs, sizeof stored);
    return stored != v ? 1 : 0;
  }
  return 0;
}

// ---- function codes -------------------------------------------------------

void make_old_format(StrMap* func_codes, StrMap* prefix_funcs, StrMap* hooked_funcs,
                     Region* region) {
  for (const FuncTableEntry* e = kFuncTable; e->present != 0; ++e) {
    func_codes->tmp.i32 = e->code;
    if (brp_map_set_(func_codes, e->name, func_codes->tmp.bytes, sizeof(int32_t), region) != 0) {
      die("[0118] Something wrong on old format creation\n");
    }
  }
  StrMapIter it = brp_map_iter_();
  while (const char* name = brp_map_next_(hooked_funcs, &it, region)) {
    const auto* code = static_cast<const char*>(brp_map_value_(&it, region));
    const char letter[2] = {code[kHookLetter], '\0'};
    if (brp_map_get_(prefix_funcs, letter, region) != nullptr) continue;
    if (brp_map_set_(prefix_funcs, letter, name, static_cast<int32_t>(std::strlen(name) + 1),
                     region) != 0) {
      die("[0119] Something wrong on old convert table\n");
    }
  }
}
