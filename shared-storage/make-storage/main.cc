// Entry point of make-storage: looks up the first argument in the command
// table and hands over to one command function, whose result becomes the exit
// status. Too few arguments for a command, or an unknown word, print the usage
// text and exit with 0.
#include <libgen.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "make-storage/commands.h"

namespace {

struct Command {
  const char* word;
  int min_argc;  // words on the command line, program name included
  int (*run)(char** argv);
};

// Tried in order; the first row whose word matches and whose argument count is
// met runs. Arguments beyond those listed are ignored.
const Command kCommands[] = {
    {"mkbin", 2, [](char**) { return mk_binfile(); }},
    {"mkdump", 4, [](char** argv) { return mk_mmap_dumpfile(argv[2], argv[3]); }},
    {"qtest", 3, [](char** argv) { return test_mmap_dumpfile(argv[2], 1); }},
    {"test", 3, [](char** argv) { return test_mmap_dumpfile(argv[2], 0); }},
    {"rwldump", 3, [](char** argv) { return rules_whitelist_dumpfile(argv[2]); }},
    {"mksbins", 3, [](char** argv) { return mk_host_binfiles(argv[2]); }},
};

// Prints the usage text with the program's base name.
void print_help(const char* program) {
  // basename may modify its argument: work on a copy.
  std::string copy = program != nullptr ? program : "make-storage";
  const char* name = basename(copy.data());
  std::printf(
      "Usage:\n  %s mkbin\n\tcreate .rules file from sources\n  %s mkdump binfile dumpfile\n"
      "\tcreate dump for mmap from the preivous step .rules file\n  %s qtest dumpfile\n"
      "\tdumpfile quicktest\n  %s test dumpfile\n\tdumpfile more thourough integrity test\n"
      "  %s rwldump rules_whitelist_file\n\tdump rules whitelist file (v3, v4) content as yaml\n"
      "  %s mksbins rulesfile\n       create per script rules files",
      name, name, name, name, name, name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const Command& command : kCommands) {
      if (argc >= command.min_argc && std::strcmp(argv[1], command.word) == 0) {
        return command.run(argv);
      }
    }
  }
  print_help(argc >= 1 ? argv[0] : nullptr);
  return 0;
}
