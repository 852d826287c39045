// The rule-set install of ovra-install-rules.
//
// Build and verify, in a staging directory made inside the options directory
// (so that every later step is a rename on one file system):
//   sources copied to STAGE/src; make-storage mkbin, mkdump .rules .rulesdump,
//   qtest and test of the dump; make-storage mksbins into
//   STAGE/phptarvosy.compiled.rules (which reads back what it writes); with
//   --database, make-database; then STAGE is laid out as an options directory
//   and loaded by the runtime's own loader (status, structures, signature).
//   A full disk, a bad source or a damaged result ends here, and nothing
//   installed has changed.
//
// Switch, with the options directory locked (flock on the directory, the lock
// make-storage takes) and in this order:
//   1. the per-script directory: the staged directory and the installed one
//      trade places in one renameat2(RENAME_EXCHANGE), so the directory never
//      is missing; a worker finds the old or the new set, never a mix of files;
//   2. ".rules", then ".rulesdump", each by rename, under the exclusive fcntl
//      lock on ".ovra-lock" that readers of a ".rules" file take shared. Both
//      carry one modification time, later than that of every installed image
//      file: between the two renames the old dump is older than the new
//      ".rules", so a worker restores the new ".rules" rather than map a dump
//      of the old set; after them the new dump is current;
//   3. the database: with --database "pd-combined-compiled" then ".rules.v2"
//      by rename; without, a database left from an earlier install (which a
//      worker would prefer to the new image) is moved out.
// Every step keeps what it replaces (hard links or the exchanged directory in
// the staging directory); a failing step undoes the steps before it, in
// reverse, so that the installed rules are those from before.
#pragma once

#include <string>

namespace install_rules {

struct Request {
  std::string source_dir;
  std::string options_dir;
  // argv[0]: the tools are looked for beside it.
  std::string self_path;
  bool database = false;
  // Build and verify in a temporary directory; install nothing.
  bool check_only = false;
};

// Exit statuses of run().
inline constexpr int kInstalled = 0;
inline constexpr int kUnchanged = 1;    // refused or failed; installed rules as before
inline constexpr int kNotRestored = 3;  // failed, and undoing it failed too

// Runs the whole install and reports on stdout (the result line) and stderr
// (numbered messages). Returns one of the statuses above.
int run(const Request& req);

}  // namespace install_rules
