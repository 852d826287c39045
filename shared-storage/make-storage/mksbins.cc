// mksbins: writes the per-script rule files of a rules file into the current
// directory. The rules that name a host script ("script" value) are sorted by
// script; the command writes one script list "autorules.slist" (an image whose
// root maps every script name to the base name of its rule file), one image
// "<base>.srule" per script whose root is that script's rule list in
// rules-file order, and an mmap dump "<file>dump" beside each of them.
//
// As in mkbin, a child process builds every image by a sizing pass and two
// identical builds, writing each under its temporary name (".raw"). The parent
// then reads every file back and only then renames them over their final
// names (the rule files first, the script list last), so that readers only
// ever see complete images and a defect found leaves the old set installed.
// A failed build removes its temporary files. Temporary files are opened without
// following a link planted at their names and flushed to disk before the
// rename (brp_dump_area); the directory is synced after the renames.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The one-shot SHA256_Init/Update/Final interface is deprecated in OpenSSL 3
// but still provided; it is the interface this tool uses.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "make-storage/commands.h"
#include "make-storage/fail.h"
#include "make-storage/fp_rules.h"
#include "make-storage/image_build.h"
#include "make-storage/mksbins.h"
#include "make-storage/rules.h"
#include "make-storage/run_lock.h"
#include "make-storage/source_file.h"

namespace {

constexpr const char* kListRawName = "autorules.slist.raw";
constexpr const char* kListName = "autorules.slist";
constexpr const char* kRuleRawSuffix = ".srule.raw";
constexpr const char* kRuleSuffix = ".srule";
constexpr size_t kRuleArenaSize = 0x1400000;
// Scratch region for the false-positive rules, see load_fp_entries().
constexpr size_t kFpArenaSize = 0x1400000;
constexpr size_t kDumpPathBuffer = 4096;

// ---- working maps --------------------------------------------------------------

// The heap value stored under `key` in a map of 8-byte pointers, or null.
template <typename T>
T* stored_pointer(StrMap* map, const char* key) {
  void* value = map_get_(map, key);
  if (value == nullptr) return nullptr;
  T* p = nullptr;
  std::memcpy(&p, value, sizeof p);
  return p;
}

template <typename T>
T* iter_pointer(StrMapIter* it) {
  T* p = nullptr;
  std::memcpy(&p, map_value_(it), sizeof p);
  return p;
}

// Frees every base-name copy and every heap rule of every script list, then
// the maps themselves.
void release_working_maps(StrMap* rules_by_script, StrMap* base_names) {
  StrMapIter it = map_iter_();
  while (map_next_(base_names, &it) != nullptr) std::free(iter_pointer<char>(&it));
  map_deinit_(base_names);

  it = map_iter_();
  while (map_next_(rules_by_script, &it) != nullptr) {
    for (Rule* rule = iter_pointer<Rule>(&it); rule != nullptr;) {
      Rule* next = rule->next;
      free_rule(rule);
      rule = next;
    }
  }
  map_deinit_(rules_by_script);
}

// make_detectors resolves "check_fp_list" ids through the process-wide list of
// false-positive entries, which only make_fp_list fills. Reading the
// "fp_rules" section first (into a scratch region that is dropped at once)
// lets per-script rules and general rules name their false-positive rules, as
// they do for mkbin; without it every such rules file would fail with [0020].
void load_fp_entries(const char* path) {
  Region* scratch = ovra_sizing_arena_new(kFpArenaSize);
  FpIndex index{};
  make_fp_list(path, &index, scratch, kFpBuild);
  std::free(scratch);
}

// ---- image builds --------------------------------------------------------------

void build_script_list(StrMap* base_names) {
  const size_t arena_size = (static_cast<size_t>(base_names->nnodes) + 1024) * 1024;
  const BuildMessages m{"[0164] Something wrong on global data memory allocation\n",
                        "[0165] Something wrong on initialization\n",
                        "[0167] Something wrong on copy initialization\n",
                        "[0169] Something wrong on bin creation\n"};
  build_image(arena_size, kListRawName, m, [&](Region* region, Pass pass) {
    auto* header = static_cast<StrMap*>(brp_calloc(region, 1, sizeof(StrMap)));
    if (header == nullptr) {
      switch (pass) {
        case Pass::kSizing:
          die("[0163] Something wrong on list allocation calculate size state\n");
        case Pass::kFirst:
          die("[0166] Something wrong on list allocation calculate size state\n");
        case Pass::kSecond:
          die("[0168] Something wrong on list allocation calculate size state\n");
      }
    }
    if (!fill_script_list(region, header, base_names)) {
      die("[0162] Something wrong on list entries allocation\n");
    }
  });
}

void build_rule_file(const char* script, const Rule* head, const char* base) {
  const std::string raw = std::string(base) + kRuleRawSuffix;
  const BuildMessages m{"[0171] Something wrong on global data memory allocation\n",
                        "[0172] Something wrong on initialization\n",
                        "[0173] Something wrong on copy initialization\n",
                        "[0174] Something wrong on bin creation\n"};
  build_image(kRuleArenaSize, raw.c_str(), m, [&](Region* region, Pass) {
    if (!fill_rule_file(region, head)) die("[0170] Something wrong on rules copy for %s\n", script);
  });
}

void child(StrMap* rules_by_script, StrMap* base_names) {
  build_script_list(base_names);
  StrMapIter it = map_iter_();
  while (const char* script = map_next_(rules_by_script, &it)) {
    build_rule_file(script, iter_pointer<Rule>(&it), stored_pointer<char>(base_names, script));
  }
  release_working_maps(rules_by_script, base_names);
}

// ---- parent --------------------------------------------------------------------

// Reads `raw` back; a file that does not restore removes every temporary
// file of the run (`raws`) and ends the process, before anything is
// installed. `is_list` selects the message.
void check_raw(const char* raw, bool is_list, const std::vector<std::string>& raws) {
  void* image = brp_restore_dump(raw, kImageKey);
  if (image == nullptr) {
    remove_files(raws);
    if (is_list) die("[0177] Something wrong on restore test of %s\n", raw);
    die("[0178] Something wrong on restore test of %s\n", raw);
  }
  std::free(image);
}

// Moves `raw` over `final_name` with mode 0644. The rename replaces the old
// file in one step, so a reader finds either the old or the new file and
// never none. `is_list` selects the message.
void install(const char* raw, const char* final_name, bool is_list) {
  // The mode is set before the rename so that the installed name never shows
  // another one.
  chmod(raw, 0644);
  if (std::rename(raw, final_name) != 0) {
    const int err = errno;
    if (is_list) {
      die("[0203] Can't rename %s to %s (Errno:%d, %s)\n", raw, final_name, err, std::strerror(err));
    }
    die("[0181] Can't rename %s to %s (Errno:%d, %s)\n", raw, final_name, err, std::strerror(err));
  }
  chmod(final_name, 0644);
}

}  // namespace

// ---- fill steps ------------------------------------------------------------------

std::string script_base_name(const char* script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, script, std::strlen(script) + 1);
  SHA256_Final(digest, &ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string name = "autorules.";
  for (unsigned char byte : digest) {
    name += kHex[byte >> 4];
    name += kHex[byte & 15];
  }
  return name;
}

bool fill_script_list(Region* region, StrMap* header, StrMap* base_names) {
  StrMapIter it = map_iter_();
  while (const char* script = map_next_(base_names, &it)) {
    char* copy = brp_strdup(region, iter_pointer<char>(&it));
    if (copy == nullptr) return false;
    header->tmp.ptr = copy;
    if (brp_map_set_(header, script, &header->tmp, sizeof header->tmp, region) != 0) return false;
  }
  if (brp_make_pointers_table(region, 1) != 0) return false;
  brp_set_pointer_to_number(region, 0, header);
  return true;
}

bool fill_rule_file(Region* region, const Rule* head) {
  Rule* first = nullptr;
  for (const Rule* rule = head; rule != nullptr; rule = rule->next) {
    Rule* copy = copy_rule(region, rule, kCopyDetectorRule);
    if (copy == nullptr) return false;
    copy->next = first;
    first = copy;
  }
  if (brp_make_pointers_table(region, 1) != 0) return false;
  brp_set_pointer_to_number(region, 0, first);
  return true;
}

// ---- commands ----------------------------------------------------------------------

namespace {

// A worker maps the script list dump and the dumps of the scripts it runs side
// by side, each at the address recorded in it. The system hands one process
// the same free range again once a dump's mapping is gone, so every finished
// dump's range stays reserved (inaccessible, backed by nothing) until the
// command ends, and the next dump is made at another address.
void reserve_dump_range(const char* dump) {
  MmapDumpHeader header{};
  FILE* file = std::fopen(dump, "rb");
  if (file == nullptr) return;
  const bool complete = std::fread(&header, sizeof header, 1, file) == 1;
  std::fclose(file);
  if (!complete || header.mapping_address == 0) return;
  mmap(reinterpret_cast<void*>(header.mapping_address), header.header_size + header.image_length,
       PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
}

}  // namespace

void mk_side_mmap_dump(const char* file) {
  char dump[kDumpPathBuffer];
  const int needed = std::snprintf(dump, sizeof dump, "%sdump", file);
  if (needed < 0 || static_cast<size_t>(needed) >= sizeof dump) {
    std::fprintf(stderr, "[0179] Name too long for a dump of %s\n", file);
    return;
  }
  if (mk_mmap_dumpfile(file, dump) == 0) {
    chmod(dump, 0644);
    reserve_dump_range(dump);
    return;
  }
  std::fflush(stdout);
  std::fprintf(stderr,
               "[0180] Cannot create the mmap dump %s, workers will fall back to the plain file\n",
               dump);
  // An older dump would no longer match its file.
  unlink(dump);
}

int mk_host_binfiles(const char* rules_file) {
  // A file that cannot be read is reported by make_detectors. The probe
  // does not block: a plain fopen() of a FIFO would wait for a writer.
  SourceOpen opened;
  if (FILE* probe = open_source(rules_file, &opened)) {
    std::fclose(probe);
    load_fp_entries(rules_file);
  }
  StrMap rules_by_script{};
  make_detectors(rules_file, nullptr, &rules_by_script);
  if (rules_by_script.nnodes == 0) {
    map_deinit_(&rules_by_script);
    std::fprintf(stderr, "[0160] No host scripts rules find\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(0);
  }

  StrMap base_names{};
  StrMapIter it = map_iter_();
  while (const char* script = map_next_(&rules_by_script, &it)) {
    char* base = strdup(script_base_name(script).c_str());
    if (base == nullptr || map_set_(&base_names, script, &base, sizeof base) != 0) {
      die("[0162] Something wrong on list entries allocation\n");
    }
  }

  // Every temporary file of the run; the script list's comes first.
  std::vector<std::string> raws{kListRawName};
  std::vector<std::string> finals{kListName};
  it = map_iter_();
  while (map_next_(&base_names, &it) != nullptr) {
    const std::string base = iter_pointer<char>(&it);
    raws.push_back(base + kRuleRawSuffix);
    finals.push_back(base + kRuleSuffix);
  }

  run_build_child({"[0161] Fork error\n", "[0175] Child exited with code %d\n",
                   "[0176] Child terminated abnormally, signal %d\n"},
                  raws, [&] { child(&rules_by_script, &base_names); });

  // Every file is read back before the first one is installed, so a defect
  // leaves the old set as it was. The rule files go in before the script list
  // that names them.
  testing_stop_point("mksbins-install");
  for (size_t i = 0; i < raws.size(); ++i) check_raw(raws[i].c_str(), i == 0, raws);
  for (size_t i = raws.size(); i-- > 0;) install(raws[i].c_str(), finals[i].c_str(), i == 0);
  sync_current_directory();
  // The dumps are optional (a worker falls back to the plain file): one that
  // cannot be made, on a full disk say, is reported and the rest go on.
  for (const std::string& name : finals) mk_side_mmap_dump(name.c_str());
  sync_current_directory();

  release_working_maps(&rules_by_script, &base_names);
  return 0;
}
