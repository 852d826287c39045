// Fuzz target of the internal configuration reader: the input is the file.
// Every line with "=" must give a key that can be looked up, and reading and
// releasing must leave nothing behind (the leak checker sees every map node).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/include/ovra_ext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int fd = memfd_create("config", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ovra_read_internal_config(path);
    // A line without NUL bytes, shorter than the line buffer, with "=": its
    // trimmed key must be stored.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t eol = text.find('\n');
    const std::string first = text.substr(0, eol);
    const size_t eq = first.find('=');
    if (eq != std::string::npos && first.find('\0') == std::string::npos && first.size() < 29999) {
      char* key = ovra_my_strtrim(first.substr(0, eq).c_str());
      if (key != nullptr && ovra_get_config_key(key) == nullptr) abort();
      free(key);
    }
    ovra_free_internal_config();
  }
  close(fd);
  return 0;
}
