// The rule state of the process: the one unit that decides which rules serve
// (the multi-pattern database or the image), loads and releases the global
// copy, and connects the database to the check chain. It sits above the units
// it drives and nothing below calls it:
//
//   rules/ -> storage/  (the image, its whitelist, the per-script rule list)
//          -> database/ (the ".rules.v2" mapping and its matcher)
//          -> checks/   (the hook points the database answers through)
//
// With the database: the rule state asks database/ to map and check a
// ".rules.v2" file (ovra_pd_database_init); when it refuses, the image alone
// serves (its status stays readable with ovra_pd_database_status). database/
// knows nothing of the image and never calls back.
//
// Each load that puts a copy in force also refreshes the exclude list
// "pd-combined-compiled" (ovra_load_exclude_list: only a file newer than the
// content loaded last is read), which both modes' prechecks apply.
//
// The host-facing functions (ovra_make_global_copy, ovra_free_global_copy,
// ovra_restore_dump, the database version) are declared in ovra.h. One thread
// at a time.
#pragma once
