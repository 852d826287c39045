// The tool's commands, each called by main with the arguments of its row of
// the command table. Each does all of its own reporting.
#pragma once

// mkbin: builds ".rules" from the sources in the current directory.
// Returns 0 in the parent after success; every failure ends the process with -1.
int mk_binfile();
// mkdump: makes an mmap dump of a ".rules" file. Returns 0, or 1 on failure.
int mk_mmap_dumpfile(const char* source, const char* dump);
// The mkdump command: mk_mmap_dumpfile, after refusing a dump (or its
// temporary name) that is the source itself, also through a link: "[0222]
// The dump %s would replace its source %s\n" and exit status -1.
int mkdump_command(const char* source, const char* dump);
// qtest (quick = 1) and test (quick = 0): checks an mmap dump. Returns 0 or 1.
int test_mmap_dumpfile(const char* dump, int quick);
// rwldump: prints a rules whitelist file as YAML. Always returns 0.
int rules_whitelist_dumpfile(const char* path);
// mksbins: writes the per-script rule files. Returns 0, or ends the process.
int mk_host_binfiles(const char* rules_file);
// Makes the mmap dump "<file>dump" of an image file made by mksbins, with mode
// 0644. A failure is reported ([0179], [0180]) and leaves no dump; the caller
// goes on.
void mk_side_mmap_dump(const char* file);
