// The rwldump command. The reading and the YAML output are the runtime's
// (ovra_read_whitelist_from_file2); this only supplies a scratch map and
// standard output, so the tool prints exactly what a worker would load.
#include "make-storage/commands.h"

#include <unistd.h>

#include "containers/strmap.h"
#include "runtime/include/ovra_ext.h"

int rules_whitelist_dumpfile(const char* path) {
  StrMap map{};
  ovra_read_whitelist_from_file2(&map, path, STDOUT_FILENO);
  ovra_free_rules_whitelist(&map);
  return 0;
}
