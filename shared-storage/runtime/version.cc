// The library's run-time version, for a host that checks at start-up which
// library it loaded against the header it was compiled with.
#include "runtime/include/ovra_ext.h"

extern "C" const char* ovra_version(void) { return OVRA_VERSION_STRING; }
