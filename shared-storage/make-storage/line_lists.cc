// Readers of the plain line lists; see line_lists.h for what each stores.
#include "make-storage/line_lists.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

#include "make-storage/fail.h"
#include "make-storage/source_file.h"
#include "make-storage/stored_expr.h"

namespace {

// ---- line input ----------------------------------------------------------

constexpr size_t kLineBuffer = 4096;

// A list file opened for line reading; not open when the file is missing,
// which every reader treats as an empty list. A file that is there but cannot
// be read, or is no source (a directory, a device, a huge file), ends the
// process instead: read as empty it would drop the list without a word.
class ListFile {
 public:
  explicit ListFile(const char* path) : path_(path) {
    if (path != nullptr) file_ = open_source_or_die(path);
  }
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;
  ~ListFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool is_open() const { return file_ != nullptr; }
  // Reads the next line (or the next 4095-byte piece of a longer one) into
  // line(), with its newline if any. Returns false at the end of the file.
  bool next() {
    if (file_ == nullptr) return false;
    if (std::fgets(buf_, sizeof buf_, file_) != nullptr) return true;
    if (std::ferror(file_) != 0) {
      const int err = errno;
      die("[0226] Can't read %s (Errno:%d, %s)\n", path_, err, std::strerror(err));
    }
    return false;
  }
  char* line() { return buf_; }

 private:
  const char* path_;
  FILE* file_ = nullptr;
  char buf_[kLineBuffer];
};

bool is_trailing_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Cuts trailing spaces, newlines, tabs and carriage returns in place.
void trim_right(char* s) {
  size_t n = std::strlen(s);
  while (n > 0 && is_trailing_blank(s[n - 1])) s[--n] = '\0';
}

char* skip_spaces(char* s) {
  while (*s == ' ') ++s;
  return s;
}

// ---- suspicious-file list ------------------------------------------------

SuspNode* g_susp_head = nullptr;
SuspNode* g_susp_tail = nullptr;

// Index of the list by reversed text, kept beside it: an entry X ends with an
// entry Y exactly when reversed(X) starts with reversed(Y). The list never
// holds two entries of which one ends with the other, so among the reversed
// texts none is a prefix of another, and in their sorted order
//   - the only candidate that can be a proper prefix of reversed(new) is its
//     predecessor: anything between a prefix P and reversed(new) would start
//     with P too;
//   - the entries that end with the new one form one run starting at
//     reversed(new).
// Each entry costs O(log n) lookups plus its own removals, instead of two
// walks over the whole list.
std::map<std::string, SuspNode*>& susp_index() {
  static std::map<std::string, SuspNode*> index;
  return index;
}

std::string reversed(const char* text) {
  std::string r(text);
  std::reverse(r.begin(), r.end());
  return r;
}

void unlink_node(SuspNode* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    g_susp_head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    g_susp_tail = node->prev;
  }
  std::free(node->text);
  std::free(node);
}

// Applies the shortest-suffix filter; true when `entry` is to be appended.
// Every entry that ends with `entry` (itself included) is removed first; then
// `entry` is dropped when an entry left is a suffix of it.
bool accept_susp_entry(const char* entry) {
  if (g_susp_head == nullptr) return true;
  if (std::strchr(entry, '.') == nullptr) return false;
  auto& index = susp_index();
  const std::string key = reversed(entry);
  auto it = index.lower_bound(key);
  while (it != index.end() && it->first.compare(0, key.size(), key) == 0) {
    unlink_node(it->second);
    it = index.erase(it);
  }
  if (it != index.begin()) {
    const std::string& before = std::prev(it)->first;
    if (key.compare(0, before.size(), before) == 0) return false;
  }
  return true;
}

void append_susp_entry(const char* path, const char* entry) {
  auto* node = static_cast<SuspNode*>(std::calloc(1, sizeof(SuspNode)));
  if (node == nullptr) die("[0003] Something wrong in preparing susp file list %s\n", path);
  node->text = strdup(entry);
  if (node->text == nullptr) {
    die("[0004] Something wrong in preparing susp file list %s and %s\n", path, entry);
  }
  node->prev = g_susp_tail;
  if (g_susp_tail != nullptr) {
    g_susp_tail->next = node;
  } else {
    g_susp_head = node;
  }
  g_susp_tail = node;
  susp_index()[reversed(node->text)] = node;
}

// ---- params items ----------------------------------------------------------

struct ListName {
  const char* name;
  int bit;
};
constexpr ListName kListNames[] = {
    {"suspicious_files_list", kListSuspiciousFiles},
    {"black_urls_list", kListBlackUrls},
    {"rce_patterns_list", kListRcePatterns},
    {"log_check_list", kListLogCheck},
};

int list_name_bit(const char* item, size_t len) {
  for (const ListName& l : kListNames) {
    if (std::strlen(l.name) == len && std::memcmp(l.name, item, len) == 0) return l.bit;
  }
  return 0;
}

bool ends_item(char c) { return c == ',' || c == ' ' || c == '\n' || c == '\r'; }

}  // namespace

// ---- black URLs ----------------------------------------------------------

// The key is stored straight from the line buffer (the map copies it into its
// node), so no heap copy is made and there is no copy failure to report.
void read_file_from_map(const char* path, StrMap* map, Region* region) {
  ListFile file(path);
  while (file.next()) {
    char* text = skip_spaces(file.line());
    trim_right(text);
    if (*text == '\0') continue;
    map->tmp.i32 = 1;
    if (brp_map_set_(map, text, map->tmp.bytes, sizeof(int32_t), region) != 0) {
      die("[0001] Something wrong on file or url init\n");
    }
  }
}

// ---- function-parameter patterns -----------------------------------------

bool parse_params_line(const char* line, size_t len, ParamsLine* out) {
  size_t i = 0;
  auto at_end = [&](size_t k) { return k >= len || line[k] == '\0'; };
  while (!at_end(i) && line[i] == ' ') ++i;
  const size_t name_start = i;
  while (!at_end(i) && line[i] != ':' && line[i] != ' ') ++i;
  if (at_end(i)) return false;
  out->name = line + name_start;
  out->name_len = i - name_start;
  out->flags = 0;
  while (!at_end(i)) {
    while (!at_end(i) && (line[i] == ' ' || line[i] == ':')) ++i;
    const size_t item_start = i;
    while (!at_end(i) && !ends_item(line[i])) ++i;
    out->flags |= list_name_bit(line + item_start, i - item_start);
    if (!at_end(i)) ++i;  // the item's terminator
  }
  return true;
}

void read_file_params_from_map(const char* path, StrMap* hooked_funcs, Region* region) {
  ListFile file(path);
  while (file.next()) {
    char* line = file.line();
    ParamsLine parsed;
    if (!parse_params_line(line, kLineBuffer, &parsed) || parsed.flags == 0) continue;
    // The name ends at a ':' or space inside the buffer; cut it there.
    line[(parsed.name - line) + parsed.name_len] = '\0';
    auto* code = static_cast<char*>(brp_map_get_(hooked_funcs, parsed.name, region));
    if (code != nullptr) code[kHookFlags] = static_cast<char>(kHookFlagsBase + parsed.flags);
  }
}

// ---- remote-code-execution patterns --------------------------------------

RcePattern* read_file_from_storage(const char* path, Region* region) {
  ListFile file(path);
  RcePattern* first = nullptr;
  RcePattern* last = nullptr;
  while (file.next()) {
    char* line = skip_spaces(file.line());
    trim_right(line);
    if (*line == '\0') continue;

    const char* pattern = line;
    int32_t log = 0;
    if (char* bar1 = std::strchr(line, '|')) {
      if (char* bar2 = std::strchr(bar1 + 1, '|')) {
        *bar2 = '\0';
        log = std::strcmp(bar1 + 1, "log") == 0 ? 1 : 0;
        pattern = bar2 + 1;
      }
    }

    auto* rec = static_cast<RcePattern*>(brp_calloc(region, 1, sizeof(RcePattern)));
    if (rec == nullptr) return nullptr;
    rec->pattern = brp_strdup(region, pattern);
    if (rec->pattern == nullptr) return nullptr;
    rec->log = log;
    if (last != nullptr) {
      last->next = rec;
    } else {
      first = rec;
    }
    last = rec;

    CompiledExpr compiled = compile_region_expr(region, rec->pattern);
    compiled.status = compiled.status == 1 ? kRceCompiled : kRceFailed;
    OVRA_STORE_COMPILED_EXPR(rec, , compiled);
  }
  return first;
}

// ---- suspicious files and excluded files ---------------------------------

void add_susp_file_to_list(const char* path) {
  ListFile file(path);
  while (file.next()) {
    char* line = file.line();
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    trim_right(line);
    while (*line == ' ' || *line == '\n' || *line == '\r' || *line == '\t') ++line;
    if (*line == '\0') continue;
    if (accept_susp_entry(line)) append_susp_entry(path, line);
  }
}

void free_susp_list() {
  while (g_susp_head != nullptr) unlink_node(g_susp_head);
  susp_index().clear();
}

const SuspNode* susp_list_head() { return g_susp_head; }

void read_rev_ordered_set_from_list(RevOrderedSet* set, Region* region) {
  if (g_susp_head == nullptr) return;
  int32_t count = 0;
  for (SuspNode* node = g_susp_head; node != nullptr; node = node->next) ++count;
  ovra_initialize_rev_ordered_set(set, count, region);
  for (SuspNode* node = g_susp_head; node != nullptr; node = node->next) {
    ovra_rev_ordered_set_insert(set, node->text, static_cast<uint32_t>(std::strlen(node->text)));
  }
}

void read_rev_ordered_set_from_file(const char* path, RevOrderedSet* set, Region* region) {
  free_susp_list();
  add_susp_file_to_list(path);
  read_rev_ordered_set_from_list(set, region);
  free_susp_list();
}

int copy_rev_ordered_set_from_list(RevOrderedSet* dst, const RevOrderedSet* src, Region* region) {
  if (src->items == nullptr) {
    std::memset(static_cast<void*>(dst), 0, sizeof *dst);
    return 0;
  }
  ovra_initialize_rev_ordered_set(dst, static_cast<int32_t>(src->capacity), region);
  if (dst->items == nullptr && src->capacity != 0) return -1;
  for (uint32_t i = 0; i < src->count; ++i) {
    char* text;
    std::memcpy(&text, reinterpret_cast<const unsigned char*>(src->items) + i * sizeof(char*),
                sizeof text);
    char* copy = region != nullptr ? brp_strdup(region, text) : strdup(text);
    if (copy == nullptr) return -1;
    std::memcpy(reinterpret_cast<unsigned char*>(dst->items) + i * sizeof(char*), &copy,
                sizeof copy);
    dst->count = i + 1;
  }
  return 0;
}
