// Structural checks of a restored or mapped image: see image_check.h.
#include "runtime/storage/image_check.h"

#include <pcre.h>

#include <cstddef>
#include <cstring>

#include "allocator/region.h"
#include "layout/global_data.h"

namespace ovra_internal {
namespace {

// The smallest compiled block PCRE writes (its header) is larger than this.
constexpr uint64_t kMinCompiledSize = 64;
// Lists of false-positive rules hold rules without lists of their own; two
// levels are what the tool writes, the third is refused.
constexpr int kMaxFpDepth = 2;

class Checker {
 public:
  explicit Checker(const unsigned char* image) : lo_(image) {
    RegionHeader h;
    std::memcpy(&h, image, sizeof h);
    len_ = h.region_size;
    // Every chunk has at least its header: no sound walk takes more steps
    // than a few per chunk.
    budget_ = 4 * (len_ / kChunkHeaderSize) + 64;
  }

  template <typename T>
  T load(const void* p) const {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // One step of a walk; false once the budget is spent.
  bool step() { return budget_ > 0 && --budget_ >= 0; }

  // True when `p` is the payload of a used chunk of the image whose payload
  // holds at least `size` bytes.
  bool record(const void* p, uint64_t size) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(lo_);
    if (at < lo + kFirstPayloadOffset || at - lo >= len_) return false;
    const uint64_t off = at - lo;
    ChunkHeader c;
    std::memcpy(&c, lo_ + off - kChunkHeaderSize, sizeof c);
    return c.sign[0] == 'B' && c.sign[1] == 'R' && c.status == kChunkUsed && c.size >= size &&
           c.size <= len_ - off;
  }

  // True when `p` is null or a text that ends inside the image.
  bool text_or_null(const char* p) const { return p == nullptr || text(p); }
  bool text(const char* p) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(lo_);
    if (at < lo || at - lo >= len_) return false;
    return std::memchr(p, '\0', len_ - (at - lo)) != nullptr;
  }

  // A stored expression: null, or a block of `size` bytes whose PCRE header
  // says the same size; study data, when present, a record of its size.
  bool expression(const void* code, uint64_t size, const void* study, uint64_t study_size) const {
    // A null block is never run (the re-binding and PCRE skip it).
    if (code == nullptr) return true;
    if (size < kMinCompiledSize || !record(code, size)) return false;
    size_t stated = 0;
    // PCRE refuses a block of another byte order here; the re-binding turns
    // such a block around itself, so only the own-order answer is compared.
    const int rc = pcre_fullinfo(static_cast<const pcre*>(code), nullptr, PCRE_INFO_SIZE, &stated);
    if (rc == 0 && stated != size) return false;
    if (rc != 0 && rc != PCRE_ERROR_BADENDIANNESS) return false;
    return study == nullptr || record(study, study_size);
  }

  bool matcher(const RuleRe& m) const {
    if (!text_or_null(m.text)) return false;
    return m.kind != kMatchRegex || m.code_size == 0 ||
           expression(m.code, m.code_size, m.study, m.study_size);
  }

  bool set(const RevOrderedSet& s) {
    if (s.items == nullptr) return s.count == 0;
    if (s.count > s.capacity || !record(s.items, uint64_t{s.capacity} * sizeof(char*))) return false;
    for (uint32_t i = 0; i < s.count; ++i) {
      if (!step()) return false;
      const char* item = load<const char*>(reinterpret_cast<const unsigned char*>(s.items) + i * 8);
      if (!text(item)) return false;
    }
    return true;
  }

  // A region map: a bucket array of nbuckets links, chains of nodes, each
  // node's key ending and its value lying inside the node's own chunk.
  // `value_size` bytes of each value must be there; `value_check` looks at
  // each value further.
  template <typename ValueCheck>
  bool map(const StrMap& m, uint64_t value_size, ValueCheck&& value_check) {
    if (m.nbuckets == 0) return m.nnodes == 0;
    if ((m.nbuckets & (m.nbuckets - 1)) != 0 ||
        !record(m.buckets, uint64_t{m.nbuckets} * sizeof(MapNode*))) {
      return false;
    }
    uint64_t nodes = 0;
    for (uint32_t b = 0; b < m.nbuckets; ++b) {
      if (!step()) return false;
      const auto* link = reinterpret_cast<const unsigned char*>(m.buckets) + uint64_t{b} * 8;
      for (const MapNode* node = load<const MapNode*>(link); node != nullptr;) {
        if (!step() || ++nodes > m.nnodes || !record(node, sizeof(MapNode) + 1)) return false;
        const auto* bytes = reinterpret_cast<const unsigned char*>(node);
        const uint64_t chunk = load<uint64_t>(bytes - kChunkHeaderSize + 2);
        const auto* key = bytes + sizeof(MapNode);
        if (std::memchr(key, '\0', chunk - sizeof(MapNode)) == nullptr) return false;
        const auto* value = load<const unsigned char*>(bytes + offsetof(MapNode, value));
        if (value < key || value > bytes + chunk || uint64_t(bytes + chunk - value) < value_size ||
            (value_size > 0 && !value_check(value))) {
          return false;
        }
        // The node must sit in the bucket its hash names, or a lookup would
        // not find it; a damaged hash is caught here, a damaged key is not
        // (it is then simply another key).
        if ((load<uint32_t>(bytes) & (m.nbuckets - 1)) != b) return false;
        node = load<const MapNode*>(bytes + offsetof(MapNode, next));
      }
    }
    return nodes == m.nnodes;
  }

  bool plain_map(const StrMap& m) {
    return map(m, 0, [](const unsigned char*) { return true; });
  }

  bool fp_index(const FpIndex& fp, int depth) {
    if (!set(fp.keys)) return false;
    if (fp.lists == nullptr) return true;
    if (fp.count < 0 || !record(fp.lists, uint64_t(fp.count) * sizeof(RuleLink))) return false;
    for (int32_t i = 0; i < fp.count; ++i) {
      const Rule* first = load<const Rule*>(reinterpret_cast<const unsigned char*>(fp.lists) + i * 8);
      if (!rule_list(first, depth + 1)) return false;
    }
    return true;
  }

  bool rule(const Rule* r, int depth) {
    if (!record(r, sizeof(Rule))) return false;
    Rule v;
    std::memcpy(&v, r, sizeof v);
    if (!text_or_null(v.description) || !text_or_null(v.pattern) ||
        !text_or_null(v.check_ext) || !text_or_null(v.script_ext) ||
        !text_or_null(v.detection_string)) {
      return false;
    }
    if (v.code_size > 0 && !expression(v.code, v.code_size, v.study, v.study_size)) return false;
    if (!matcher(v.check_buf) || !matcher(v.file_op_name) || !matcher(v.file_op_content)) {
      return false;
    }
    if (v.script_ext_kind == kMatchRegex && v.script_ext_code_size > 0 &&
        !expression(v.script_ext_code, v.script_ext_code_size, v.script_ext_study,
                    v.script_ext_study_size)) {
      return false;
    }
    if (v.funcs != nullptr && (!record(v.funcs, sizeof(StrMap)) || !plain_map(load<StrMap>(v.funcs)))) {
      return false;
    }
    if (!set(v.danger_files)) return false;
    return fp_index(v.fp, depth);
  }

  bool rule_list(const Rule* first, int depth) {
    if (depth > kMaxFpDepth) return first == nullptr;
    for (const Rule* r = first; r != nullptr; r = load<const Rule*>(
                                                   reinterpret_cast<const unsigned char*>(r) +
                                                   offsetof(Rule, next))) {
      if (!step() || !rule(r, depth)) return false;
    }
    return true;
  }

  bool rce_list(const RcePattern* first) {
    for (const RcePattern* p = first; p != nullptr; p = load<RcePattern>(p).next) {
      if (!step() || !record(p, sizeof(RcePattern))) return false;
      const RcePattern v = load<RcePattern>(p);
      if (!text_or_null(v.pattern)) return false;
      if (v.status > 0 && !expression(v.code, v.code_size, v.study, v.study_size)) return false;
    }
    return true;
  }

  bool groups(const RuleGroup* first) {
    for (const RuleGroup* g = first; g != nullptr; g = load<RuleGroup>(g).next) {
      if (!step() || !record(g, sizeof(RuleGroup))) return false;
      const RuleGroup v = load<RuleGroup>(g);
      if (!text_or_null(v.group_name)) return false;
      for (const RuleGroupCell* c = v.rules; c != nullptr; c = load<RuleGroupCell>(c).next) {
        // The cells name rules of the rule list, checked there.
        if (!step() || !record(c, sizeof(RuleGroupCell))) return false;
        const Rule* r = load<RuleGroupCell>(c).rule;
        if (r != nullptr && !record(r, sizeof(Rule))) return false;
      }
    }
    return true;
  }

  // Pointer number 0 of the region in *out: kSound with a record of at least
  // `size` bytes, kNoRoot (no table, or an empty slot), or kDamaged.
  ImageCheck root(uint64_t size, const void** out) const {
    RegionHeader h;
    std::memcpy(&h, lo_, sizeof h);
    *out = nullptr;
    if (h.pointers_table == nullptr || h.pointers_count == 0) return ImageCheck::kNoRoot;
    if (h.pointers_count > len_ / sizeof(void*) ||
        !record(h.pointers_table, h.pointers_count * sizeof(void*))) {
      return ImageCheck::kDamaged;
    }
    const void* r = load<const void*>(h.pointers_table);
    if (r == nullptr) return ImageCheck::kNoRoot;
    if (!record(r, size)) return ImageCheck::kDamaged;
    *out = r;
    return ImageCheck::kSound;
  }

 private:
  const unsigned char* lo_;
  uint64_t len_ = 0;
  int64_t budget_ = 0;
};

}  // namespace

ImageCheck check_main_image(const void* image) {
  Checker c(static_cast<const unsigned char*>(image));
  const void* root = nullptr;
  const ImageCheck found = c.root(sizeof(GlobalData), &root);
  if (found != ImageCheck::kSound) return found;
  const GlobalData g = c.load<GlobalData>(root);
  for (const char* name : g.env_names.slots) {
    if (!c.text_or_null(name)) return ImageCheck::kDamaged;
  }
  const StrMap* text_maps[] = {&g.black_urls, &g.groups, &g.func_codes, &g.prefix_funcs,
                               &g.writeloggers, &g.hooked_funcs};
  for (const StrMap* m : text_maps) {
    if (!c.plain_map(*m)) return ImageCheck::kDamaged;
  }
  const bool sound = c.rce_list(g.rce_patterns) && c.rule_list(g.rules, 0) &&
                     c.groups(g.rule_groups) && c.fp_index(g.fp_index, 0) &&
                     c.set(g.exclude_files) && c.set(g.reserved_set);
  return sound ? ImageCheck::kSound : ImageCheck::kDamaged;
}

ImageCheck check_main_root(const void* image) {
  Checker c(static_cast<const unsigned char*>(image));
  const void* root = nullptr;
  return c.root(sizeof(GlobalData), &root);
}

bool script_list_sound(const void* image) {
  Checker c(static_cast<const unsigned char*>(image));
  const void* root = nullptr;
  if (c.root(sizeof(StrMap), &root) != ImageCheck::kSound) return false;
  // Each value is the address of the base name text of a rule file.
  return c.map(c.load<StrMap>(root), sizeof(char*), [&](const unsigned char* value) {
    return c.text(c.load<const char*>(value));
  });
}

bool rule_file_sound(const void* image) {
  Checker c(static_cast<const unsigned char*>(image));
  const void* root = nullptr;
  const ImageCheck found = c.root(sizeof(Rule), &root);
  if (found == ImageCheck::kNoRoot) return true;
  return found == ImageCheck::kSound && c.rule_list(static_cast<const Rule*>(root), 0);
}

}  // namespace ovra_internal
