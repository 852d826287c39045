// Entry point of make-storage: looks up the first argument in the command
// table and hands over to one command function, whose result becomes the exit
// status. Too few arguments for a command, or an unknown word, print the usage
// text and exit with 0. The commands that write files hold the lock of the
// directory they write in (run_lock.h) for the whole run.
#include <libgen.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "make-storage/commands.h"
#include "make-storage/run_lock.h"

namespace {

struct Command {
  const char* word;
  int min_argc;  // words on the command line, program name included
  int (*run)(char** argv);
};

// Tried in order; the first row whose word matches and whose argument count is
// met runs. Arguments beyond those listed are ignored.
const Command kCommands[] = {
    {"mkbin", 2,
     [](char**) {
       hold_directory_lock(".");
       return mk_binfile();
     }},
    {"mkdump", 4,
     [](char** argv) {
       // dirname may modify its argument: work on a copy.
       std::string target = argv[3];
       hold_directory_lock(dirname(target.data()));
       return mkdump_command(argv[2], argv[3]);
     }},
    {"qtest", 3, [](char** argv) { return test_mmap_dumpfile(argv[2], 1); }},
    {"test", 3, [](char** argv) { return test_mmap_dumpfile(argv[2], 0); }},
    {"rwldump", 3, [](char** argv) { return rules_whitelist_dumpfile(argv[2]); }},
    {"mksbins", 3,
     [](char** argv) {
       hold_directory_lock(".");
       return mk_host_binfiles(argv[2]);
     }},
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
