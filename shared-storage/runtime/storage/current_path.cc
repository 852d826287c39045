/*
 * Keeps one static path buffer, so a later set changes the text behind pointers already returned.
 */
#include "runtime/storage/current_path.h"

#include <cstring>

namespace {

char g_db_path[OVRA_DB_PATH_SIZE];

}  // namespace

namespace ovra_internal {

void set_current_db_path(const char* path) {
  std::strncpy(g_db_path, path, sizeof g_db_path - 1);
  // strncpy adds no terminator when the path reaches its limit.
  g_db_path[sizeof g_db_path - 1] = '\0';
}

const char* current_db_path() { return g_db_path; }

}  // namespace ovra_internal

extern "C" const char* ovra_get_current_db_path(void) { return g_db_path; }
