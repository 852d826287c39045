// One run at a time per directory: mkbin and mksbins write fixed temporary
// names (".rules.raw", "*.raw") in the working directory and mkdump writes
// "<dump>.tmp" beside its dump, so two overlapping runs in one directory would
// write the same files and one could install the other's half-written file.
// Every such command holds an exclusive lock on the directory itself (flock
// on a descriptor of the directory, so no lock file is left behind) from its
// start to its end; the build child inherits it. A second run waits for the
// first to end, after saying so once on standard error.
#pragma once

// Takes the lock of directory `dir`, waiting while another run holds it
// ("[0223] Waiting for another make-storage run in %s\n" on stderr). The lock
// is held until the process ends. A directory that cannot be opened or locked
// ends the process with "[0224] Cannot lock the directory %s (Errno:%d, %s)\n".
void hold_directory_lock(const char* dir);

// Test hook: when the environment variable OVRA_TESTING_STOP_AT names `point`,
// the process stops itself (SIGSTOP) there, so a test can hold a run at a
// known step and start another one. Unset (as always outside the tool's
// tests) it does nothing.
void testing_stop_point(const char* point);
