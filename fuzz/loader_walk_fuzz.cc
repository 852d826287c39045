// Fuzz target for the loader's own walk of a restored or mapped image. The
// input is an image with its address slots named, as a ".rules" file holds it
// once its checksum and records have been checked, so that the fuzzer changes
// what the checksum would otherwise refuse:
//   offset size     field
//   0      1        kind: 0 main image, 1 script list, 2 a script's rule file
//   1      4        slot count N
//   5      4 * N    slot positions, ascending, each 8 bytes inside the image
//   5 + 4N L        image bytes; each slot holds the offset of its target
// The target places the image in a buffer, turns every slot into an address
// as the restore does, and runs the checks a worker runs before it uses an
// image; an image they pass is walked the way the worker walks it (lists,
// false-positive lists, maps, sets, the script list, the stored expressions'
// headers). The bodies of stored expressions are not run: they stay trusted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "allocator/region.h"
#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "layout/global_data.h"
#include "runtime/storage/image_check.h"
#include "runtime/storage/rebind.h"
#include "runtime/storage/region_root.h"

namespace {

template <typename T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

volatile uint64_t g_sink;
// Keeps every value read alive, so that no read is optimised away.
void use(uint64_t v) { g_sink = g_sink + v; }

void walk_map(StrMap* m) {
  StrMapIter it = brp_map_iter_();
  while (const char* key = brp_map_next_(m, &it, nullptr)) {
    use(std::strlen(key));
    use(brp_map_get_(m, key, nullptr) != nullptr);
    const unsigned char* value = static_cast<const unsigned char*>(brp_map_value_(&it, nullptr));
    if (value != nullptr) use(value[0]);
  }
  use(brp_map_get_(m, "system", nullptr) != nullptr);
}

void walk_rules(const Rule* first, int depth);

void walk_fp(const FpIndex& fp, int depth) {
  if (fp.keys.items != nullptr) use(ovra_rev_ordered_find_partial(&fp.keys, "a/b.php", 7));
  for (int32_t i = 0; fp.lists != nullptr && i < fp.count; ++i) {
    walk_rules(load<const Rule*>(reinterpret_cast<const unsigned char*>(fp.lists) + i * 8), depth + 1);
  }
}

void walk_rules(const Rule* first, int depth) {
  if (depth > 2) return;
  for (const Rule* r = first; r != nullptr; r = load<const Rule*>(reinterpret_cast<const unsigned char*>(r) + offsetof(Rule, next))) {
    const Rule v = load<Rule>(r);
    use(static_cast<uint64_t>(v.id));
    if (v.description != nullptr) use(std::strlen(v.description));
    if (v.code != nullptr && v.code_size > 0) use(expression_is_bound(v.code));
    // As the re-binding: a matcher's expression only with its size set.
    if (v.check_buf.kind == kMatchRegex && v.check_buf.code_size > 0) {
      use(expression_is_bound(v.check_buf.code));
    }
    if (v.funcs != nullptr) {
      StrMap funcs = load<StrMap>(v.funcs);
      walk_map(&funcs);
    }
    if (v.danger_files.items != nullptr) {
      use(ovra_rev_ordered_find_partial(&v.danger_files, "x/shell.php", 11));
    }
    walk_fp(v.fp, depth);
  }
}

void walk_main(void* image) {
  auto* root = static_cast<GlobalData*>(image_root(image));
  if (root == nullptr) return;
  for (const RcePattern* p = root->rce_patterns; p != nullptr; p = load<RcePattern>(p).next) {
    const RcePattern v = load<RcePattern>(p);
    if (v.status > 0 && v.code != nullptr) use(expression_is_bound(v.code));
  }
  walk_rules(root->rules, 0);
  walk_fp(root->fp_index, 0);
  for (StrMap* m : {&root->hooked_funcs, &root->black_urls, &root->writeloggers, &root->groups}) walk_map(m);
  if (root->exclude_files.items != nullptr) {
    use(ovra_rev_ordered_find_partial(&root->exclude_files, "wp/wp-config.php", 16));
  }
}

void walk_script_list(void* image) {
  auto* map = static_cast<StrMap*>(image_root(image));
  if (map == nullptr) return;
  StrMapIter it = brp_map_iter_();
  while (const char* key = brp_map_next_(map, &it, nullptr)) {
    const void* value = brp_map_get_(map, key, image);
    if (value != nullptr) use(std::strlen(load<const char*>(value)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t kind = data[0];
  const uint32_t count = load<uint32_t>(data + 1);
  if (count > (size - 5) / 4) return 0;
  const uint8_t* slots = data + 5;
  const uint64_t len = size - 5 - uint64_t{count} * 4;
  if (len < kRegionHeaderSize || len > (1u << 24)) return 0;
  auto* image = static_cast<unsigned char*>(std::calloc(1, len));
  if (image == nullptr) return 0;
  std::memcpy(image, slots + uint64_t{count} * 4, len);
  // The restore's own checks: slots ascending inside the image, targets
  // inside it, a region header of the image's length.
  bool ok = true;
  uint64_t next_free = 0;
  for (uint32_t i = 0; ok && i < count; ++i) {
    const uint64_t slot = load<uint32_t>(slots + i * 4);
    const uint64_t target = load<uint64_t>(image + (slot <= len - 8 ? slot : 0));
    ok = slot >= next_free && slot <= len - 8 && target < len;
    if (ok) {
      const uint64_t address = reinterpret_cast<uintptr_t>(image) + target;
      std::memcpy(image + slot, &address, 8);
      next_free = slot + 8;
    }
  }
  RegionHeader h;
  std::memcpy(&h, image, sizeof h);
  ok = ok && h.algorithm == 0 && h.init_mark == kRegionInitMark && h.region_size == len;
  if (ok) {
    switch (kind % 3) {
      case 0:
        if (ovra_internal::check_main_image(image) == ovra_internal::ImageCheck::kSound) walk_main(image);
        break;
      case 1:
        if (ovra_internal::script_list_sound(image)) walk_script_list(image);
        break;
      default:
        if (ovra_internal::rule_file_sound(image)) walk_rules(static_cast<const Rule*>(image_root(image)), 0);
        break;
    }
  }
  std::free(image);
  return 0;
}
