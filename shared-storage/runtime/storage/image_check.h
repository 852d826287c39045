// Structural checks of a restored or mapped image before a worker walks it.
//
// A mapped dump is used in place without a checksum pass (a worker's load must
// not read the whole image), and a ".rules" file's pointer records are checked
// but its stored values are only as good as the build that wrote them. So
// before the loader publishes a root record or re-binds anything, every
// structure that the runtime walks itself is checked once, by following it
// the way the walk will: the root record and the pointer table, the RCE
// pattern list, the rule list with each rule's matchers, false-positive lists
// and sets, the rule groups, the maps of the root record (buckets, chains,
// nodes, keys, values), the suffix sets, and the script list's map.
//
// Each record reached through a stored address must lie inside the image, at
// the payload of a used chunk whose payload is large enough for it (so an
// address that is off by a few bytes is refused as well as one outside), each
// text must end inside the image, every list must end (a cycle exhausts the
// step budget, which is proportional to the image size), and each stored
// compiled expression must be a block of at least a PCRE header whose own
// size is the stored size.
//
// What stays trusted: the bytes of the compiled expressions (PCRE's opcodes
// and study data). PCRE has no validator for a compiled block; checking one
// would mean re-compiling the pattern, which the runtime never does (and the
// tool's source texts are not in the image in a form that could be compared
// byte for byte with every PCRE version). A dump whose expression bodies were
// changed after writing is caught by the CRC that the tool's test commands
// verify, not by the worker.
//
// The checks cost one visit per stored record, like the re-binding walk that
// follows them; nothing here reads unreferenced bytes.
#pragma once

#include <cstdint>

namespace ovra_internal {

enum class ImageCheck { kSound, kNoRoot, kDamaged };

// Checks `image` (an initialised region, its size in its header) as the main
// image: kNoRoot when it has no pointer table or an empty slot 0, kDamaged
// when a walked structure is unsound.
ImageCheck check_main_image(const void* image);
// Only the pointer table and the root record itself (a constant amount of
// work, whatever the image's size): what the loader needs before it writes the
// whitelist slot of the root record. check_main_image() must still pass
// before anything the root record refers to is followed.
ImageCheck check_main_root(const void* image);
// The same for a script list image (root: a StrMap of script name to the base
// name text of its rule file).
bool script_list_sound(const void* image);
// The same for a script's rule file (root: its first Rule; a null root is
// sound and means no rules).
bool rule_file_sound(const void* image);

}  // namespace ovra_internal
