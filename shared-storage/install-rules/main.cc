// ovra-install-rules: builds a rule set from its sources, verifies it and
// installs it into the options directory without a moment in which a worker
// finds no rules, a half-written file or a dump older than its image.
//
//   ovra-install-rules [--database] SRC_DIR [OPTIONS_DIR]
//   ovra-install-rules --check SRC_DIR
//
// Everything is built in a staging directory inside the options directory
// (same file system, so every install step is a rename), verified there with
// make-storage qtest/test and a load by the runtime's own loader, and only
// then switched in, while the directory lock that make-storage takes (flock
// on the directory) is held. See install.h for the order of the switch.
#include <cstdio>
#include <cstring>
#include <string>

#include "install-rules/install.h"
#include "runtime/storage/paths.h"

namespace {

void usage(FILE* out) {
  std::fputs(
      "Usage:\n"
      "  ovra-install-rules [--database] SRC_DIR [OPTIONS_DIR]\n"
      "\tbuild the rule sources of SRC_DIR, verify them and install them into\n"
      "\tOPTIONS_DIR (default: the module's options directory)\n"
      "  ovra-install-rules --check SRC_DIR\n"
      "\tbuild and verify only; prints the rule set's signature\n"
      "Options:\n"
      "  --database  also build and install the multi-pattern database\n"
      "Exit status: 0 installed (or verified), 1 refused or failed with the\n"
      "installed rules unchanged, 3 failed and the earlier rules could not be\n"
      "fully restored (the messages say what is where), 64 bad command line.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  install_rules::Request req;
  std::string positional[2];
  int npos = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(a, "--database") == 0) {
      req.database = true;
    } else if (std::strcmp(a, "--check") == 0) {
      req.check_only = true;
    } else if (a[0] == '-' || npos == 2) {
      std::fprintf(stderr, "[0500] Bad command line near '%s'\n", a);
      usage(stderr);
      return 64;
    } else {
      positional[npos++] = a;
    }
  }
  if (npos == 0 || (req.check_only && npos != 1)) {
    std::fprintf(stderr, "[0500] Bad command line: %s\n",
                 npos == 0 ? "no source directory" : "--check takes only SRC_DIR");
    usage(stderr);
    return 64;
  }
  req.source_dir = positional[0];
  req.options_dir = npos == 2 ? positional[1] : std::string(opts_path::options_dir());
  req.self_path = argv[0];
  return install_rules::run(req);
}
