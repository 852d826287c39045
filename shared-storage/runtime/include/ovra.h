/*
 * ovra.h: what a host of the ovra runtime needs, in the order it needs it. The
 * host (the PHP extension) loads the rules once per worker, tells the library
 * who is running, hooks the functions the rules name, hands each hooked call
 * to the judge, carries out the verdict and releases the rules at the end.
 *
 *   GlobalCopyOptions options = {NULL, ovra_tenant_of(app_id)};
 *   if (ovra_make_global_copy(&options) != OVRA_COPY_OK) ...;  // worker start
 *   ovra_func_foreach(hook_one);                  // hook what the rules name
 *   ovra_queue_buffer_init(0);
 *
 *   ovra_set_cur_php_fname(script, NULL, 1);      // request start
 *   ovra_reset_logger_rce();
 *   OvraCall start = {.flags = OVRA_CALL_REQUEST_START, .script = script};
 *   ovra_judge_call(&start, &judgement);
 *   act(judgement.action);                        // OVRA_JUDGED_NONE .. _KILL
 *
 *   OvraArg args[] = {{subject, subject_length}, ...};  // every hooked call
 *   OvraCall call = {.function = "system", .hook_code = code,
 *                    .args = args, .arg_count = n, .script = script};
 *   ovra_judge_call(&call, &judgement);
 *   act(judgement.action);
 *
 *   ovra_free_queue();                            // request end
 *   ovra_free_global_copy();                      // worker end, or before a reload
 *
 * Everything else the library exports (its building blocks, the counters,
 * the debug log, the whitelist and markers internals) is declared in
 * ovra_ext.h, which includes this header.
 *
 * Conventions
 * - Every function is plain C and carries the prefix ovra_. No C++ exception
 *   ever crosses this interface.
 * - Failure reporting: loading and reading functions return a status code of
 *   their family; predicates return 1 (holds) or 0 (does not); lookups return
 *   a pointer that is NULL when nothing was found. Apart from the diagnostic
 *   printers, nothing writes to stdout or stderr.
 * - Status families. Each has a prefix of its own; the same number means
 *   different things in different families, never within one:
 *     OVRA_COPY_       ovra_make_global_copy()                   (this header)
 *     OVRA_JUDGE_      ovra_judge_call(); why nothing was judged: OVRA_UNJUDGED_,
 *                      text: ovra_unjudged_reason()             (this header)
 *     OVRA_MARKERS_    ovra_db_markers_startup(), _reload(), and the markers
 *                      building blocks; text: ovra_db_markers_status_str()
 *     OVRA_DB_         ovra_pd_database_status()                 (ovra_ext.h)
 *     OVRA_RESTORE_    ovra_restore_dump()                       (ovra_ext.h)
 *     OVRA_REAL_PATH_  ovra_translate_to_real_path()             (ovra_ext.h)
 * - Ownership: pointers returned into the loaded image stay valid until
 *   ovra_free_global_copy(); texts returned by the request-identity setters
 *   point into fixed process buffers and stay valid until the next setter call.
 *   Never free() a returned pointer unless its function says so. The one
 *   region the host owns is the one ovra_restore_from_options() returns.
 * - Threads: the library keeps per-process state and is used by one thread at a
 *   time; the only functions safe to call concurrently are the markers search
 *   and reload family, which say so.
 */
#ifndef OVRA_H
#define OVRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ==== version ==== */

#define OVRA_VERSION_MAJOR 1
#define OVRA_VERSION_MINOR 0
#define OVRA_VERSION_PATCH 0
#define OVRA_VERSION_STRING "1.0.0"

/* Returns the version of the loaded library, as OVRA_VERSION_STRING. */
const char* ovra_version(void);

/* The heap string-keyed hash map of the runtime, passed by pointer only (a
 * host that reads a whitelist of its own makes one with ovra_strmap_init(),
 * ovra_ext.h). */
typedef struct StrMap StrMap;

/* ==== load and release ==== */

/*
 * ovra_make_global_copy() loads the rules this worker uses and publishes them
 * process-wide; ovra_free_global_copy() releases everything again. There is
 * one current copy per process; to reload, ovra_reload_global_copy() (which
 * keeps the copy in force when the new files are bad). The image is the
 * newest of two installed pairs, <options dir>sigs/PA_RULES_VERSION/.rules
 * (pair S) and <options dir>.rules (pair M), by modification time to the
 * nanosecond (a tie goes to S); of the chosen pair the mmap dump ".rulesdump"
 * is mapped when it is at least as new as its ".rules" file and was made from
 * it (image length, the region's build counts and the rule-set signature
 * agree with the ".rules" file's, read from its header and two small ranges;
 * a ".rules" file that cannot be read as one does not refuse the dump), else
 * the ".rules" file is restored while
 * a shared fcntl lock on <options dir>.ovra-lock is held (a process replacing
 * the files takes that lock exclusively). Without the lock file no ".rules"
 * file is ever read. The options directory is "/usr/share/ovra-php-opts/".
 * A mapped dump costs the same to load whatever its size: its structures are
 * checked at the first use of the rules (the first check, lookup or
 * ovra_get_global_data()), and a damaged dump then gives way to its ".rules"
 * file; when that cannot be loaded either, nothing stays loaded
 * (ovra_check_chain_ready() answers 0). Loading prints nothing and reports
 * only its status. Everything that points into the loaded copy stays valid
 * until ovra_free_global_copy(). One thread at a time.
 */

/* Options of ovra_make_global_copy(), owned by the host and only read during
 * the call. Both fields may be NULL. */
typedef struct GlobalCopyOptions {
  /* When set, exactly this ".rules" file is loaded (no automatic choice, no
   * dump). */
  const char* rules_path;
  /* Application id of this process: becomes the current tenant and selects
   * the rules whitelist file. */
  const char* tenant;
} GlobalCopyOptions;

/* Status of ovra_make_global_copy(). */
#define OVRA_COPY_OK 0           /* a copy is loaded */
#define OVRA_COPY_NO_LOCK_FILE 1 /* rules_path set, lock file cannot be opened */
#define OVRA_COPY_NO_IMAGE 2     /* no image could be restored */
#define OVRA_COPY_NO_ROOT 3      /* the image has no root record */
#define OVRA_COPY_LOCK_FAILED 4  /* rules_path set, shared lock not granted */
/* ovra_reload_global_copy() only: the new rules did not load whole; the copy
 * loaded before stays in force, unchanged. */
#define OVRA_COPY_KEPT_PREVIOUS 5

/* Loads the rules, the rules whitelist of the tenant and the per-script rule
 * list. `options` may be NULL (both fields NULL). Returns an OVRA_COPY_
 * status. The tenant is set whatever the status. OVRA_COPY_NO_LOCK_FILE and
 * OVRA_COPY_LOCK_FAILED load nothing; OVRA_COPY_NO_IMAGE and
 * OVRA_COPY_NO_ROOT leave everything released. A copy still loaded from an
 * earlier call is released first. A missing whitelist or script list does not
 * change the status. */
int32_t ovra_make_global_copy(const GlobalCopyOptions* options);
/* Returns 1 when rules are loaded that the chain judges by (an image, or a
 * multi-pattern database), else 0: then "no verdict" means "nothing loaded". */
int ovra_check_chain_ready(void);
/* Returns the signature (the "signs" value) of the loaded rules, or 0 when
 * nothing is loaded. */
int64_t ovra_get_current_db_sig(void);
/* Size of the current database path buffer, NUL included. */
#define OVRA_DB_PATH_SIZE 4096
/* Returns the path (OVRA_DB_PATH_SIZE bytes, NUL-terminated, "" before the
 * first choice) of the ".rules" file of the last chosen image pair. */
const char* ovra_get_current_db_path(void);
/* Releases the loaded copy, its whitelist and the per-script rules. Harmless
 * when nothing is loaded; may be called any number of times. The database
 * version and the current database path stay. */
void ovra_free_global_copy(void);

/* Loads the rules as ovra_make_global_copy() does, but beside the copy in
 * force, and puts the new copy in its place only when all of it loaded: the
 * image (its structures checked now, also a mapped dump's) or the database,
 * the tenant's whitelist file when one is installed, and the per-script rule
 * list when one was in force or one is installed. Otherwise the copy in force
 * stays exactly as it was and OVRA_COPY_KEPT_PREVIOUS is returned; the failure
 * is readable with ovra_load_failure() and ovra_load_state(). With nothing in
 * force this is ovra_make_global_copy() (and returns its statuses). A bad
 * ".rules.v2" in place of a good one keeps the database in force; a bad one
 * beside image mode leaves the image serving, as a first load does. Returns
 * OVRA_COPY_OK when the new copy is in force. One thread at a time. */
int32_t ovra_reload_global_copy(const GlobalCopyOptions* options);

/* Why the last load or reload could not use a file (OVRA_LOAD_OK once one
 * loaded whole). */
#define OVRA_LOAD_OK 0
#define OVRA_LOAD_NOT_FOUND 1      /* no such file (or a path through a non-directory) */
#define OVRA_LOAD_NOT_REGULAR 2    /* a directory, FIFO, device or symbolic-link loop */
#define OVRA_LOAD_UNREADABLE 3     /* permission or read error */
#define OVRA_LOAD_EMPTY 4          /* zero length */
#define OVRA_LOAD_DAMAGED 5        /* truncated, bad checksum, bad header or structure */
#define OVRA_LOAD_NO_ROOT 6        /* an image without root record */
#define OVRA_LOAD_NO_LOCK_FILE 7   /* the lock file beside the ".rules" file is missing */
#define OVRA_LOAD_LOCK_FAILED 8    /* the shared lock was not granted */
#define OVRA_LOAD_BAD_DATABASE 9   /* a ".rules.v2" refused (ovra_pd_database_status()) */
/* The OVRA_LOAD_ reason of the last failed load or reload, or OVRA_LOAD_OK. */
int32_t ovra_load_failure(void);
/* The file the last failed load or reload could not use ("" when none); a
 * static buffer, valid until the next load. */
const char* ovra_load_failure_file(void);
/* A short text for an OVRA_LOAD_ reason ("not a regular file", ...); static. */
const char* ovra_load_reason_text(int32_t reason);
/* One line a host can show about the rules in force, for example
 * "serving the rules loaded at 2027-01-02 11:00:00 UTC from <file>" or
 * "serving the previous rules since 2027-01-02 11:05:00 UTC: <file>: not a
 * regular file" or "no rules loaded: <file>: not found". A static buffer,
 * valid until the next load, reload or release. */
const char* ovra_load_state(void);

/* Returns the full path of the i-th installed file that ovra_make_global_copy()
 * chooses its rules from (both image pairs, both multi-pattern databases, the
 * script list and its dump), or NULL when i is past the last one. A host that
 * reloads when its rules change watches exactly these. The texts are static
 * and stay valid for the life of the process. */
const char* ovra_installed_file(size_t i);
/* Which rules are judged by: the values of ovra_get_database_version(). */
#define OVRA_MODE_IMAGE 0    /* an image (".rules" or its dump) */
#define OVRA_MODE_DATABASE 1 /* the multi-pattern database ".rules.v2" */
/* Returns OVRA_MODE_IMAGE or OVRA_MODE_DATABASE, as ovra_make_global_copy()
 * chose: the mode of the rules in force, not a version of any file. */
int32_t ovra_get_database_version(void);
/* The same as ovra_reset_script_rules(), under its older name: there is no
 * queue; it releases the per-script rule files cached during a request (a
 * host calls it at the end of each request). */
void ovra_free_queue(void);

/* ==== identity ==== */

/*
 * Who is running and what: the tenant (application) of the worker, the PHP
 * script being executed, the malware directory and the internal key=value
 * configuration. All process-wide, one thread at a time. The texts returned
 * point into fixed process buffers (tenant OVRA_TENANT_SIZE bytes, script
 * names OVRA_SCRIPT_NAME_SIZE bytes) and change with the next setter call;
 * never free() them. Nothing here reports errors: invalid input empties or
 * defaults the setting concerned.
 */
#define OVRA_TENANT_SIZE 256
#define OVRA_SCRIPT_NAME_SIZE 4096

/* Returns a malloc()ed copy of APPLICATION_ID as ovra_getenv() accepts it, or
 * of "-1" (no application) when it is unset, not accepted, or 256 characters
 * or longer; NULL only when memory ran out. The caller free()s it. */
char* ovra_read_application_id(void);
/* Returns `text` when it is a valid tenant (not NULL, not empty, not "-1",
 * shorter than OVRA_TENANT_SIZE characters), else NULL. */
const char* ovra_tenant_of(const char* text);
/* Makes `name` the executing script. A name beginning with "[" names no file:
 * with `force` it clears a set script, without it nothing changes. Without
 * `force`, the same name as the current one changes nothing (the whitelist
 * entry found before is kept). NULL clears the script. Otherwise the name (at
 * most 4095 characters) is copied and normalised, the prefixed name rebuilt,
 * and the whitelist entry looked up under the normalised name in `whitelist`,
 * or, when that is NULL, in the whitelist of the loaded rules
 * (ovra_get_cur_wl_entry() returns it). The pointer `name` itself is
 * remembered as the identity of the script (it is compared, never read, after
 * the call). */
void ovra_set_cur_php_fname(const char* name, StrMap* whitelist, int force);
/* Returns the current (normalised) script name, "" when none is set. */
const char* ovra_get_cur_php_fname(void);
/* Returns the prefixed script name, "" when there is none. */
const char* ovra_get_cur_php_fname_prefixed(void);

/* Remembers the malware directory (the pointer, not a copy: it must stay valid
 * until the next call) and opens it as a directory, closing the previous one.
 * NULL or "" unsets it; a directory that cannot be opened stays unopened. */
void ovra_set_malware_directory_config(const char* path);

/* ==== the hooked functions ==== */

/* A rule set of the multi-pattern database (one per hooked PHP function). */
typedef struct OvraDbRuleSet OvraDbRuleSet;
/* Visitor of ovra_func_foreach(): function name, its hook code (3 bytes and a
 * NUL) or NULL, 1 when the chain checks it, 1 when it is a write logger, and
 * NULL in image mode or, in database mode, the function's rule set (pass it to
 * ovra_pd_database_check()). */
typedef void (*OvraFuncVisitor)(const char* name, const void* value, int in_checks,
                                int in_writeloggers, const OvraDbRuleSet* rule_set);
/* Offers every hooked function, then every write logger that is not hooked,
 * to the visitor. Nothing happens for a NULL visitor or without an image. */
void ovra_func_foreach(OvraFuncVisitor visitor);

/* Returns the list-flags bit set of a hook code (its byte 2 minus '0'), or 0
 * for NULL or a byte outside '0'..'?'. */
int ovra_get_params_flags(const char* code);
/* In database mode: writes the 3-byte hook code of a function's rule set
 * (function letter, 'd' when it has flags else '0', 0x30 + 16 x (write-log +
 * arguments-required)). */
void ovra_pd_database_make_info(const OvraDbRuleSet* set, char out[3]);

/* ==== judging a call ==== */

/*
 * Call trail: one letter per hooked call, newest first, each followed by "|"
 * ("c|b|a|"), at most OVRA_QUEUE_BUFFER_MAX_ITEMS letters, held in one fixed
 * process buffer of OVRA_QUEUE_BUFFER_SIZE bytes. Nothing here allocates.
 * ovra_queue_buffer_init() must come first; before it the other calls do
 * nothing and the text is NULL. One thread at a time.
 */
#define OVRA_QUEUE_BUFFER_SIZE 4096
#define OVRA_QUEUE_BUFFER_MAX_ITEMS 512

/* Empties the call trail. A repeat of the newest letter is recorded again only
 * after at least `threshold` other operations (ovra_queue_buffer_anyop). */
void ovra_queue_buffer_init(uint64_t threshold);
/* Records one hooked call. */
void ovra_queue_buffer_add(char letter);
/* Returns the NUL-terminated trail, or NULL before ovra_queue_buffer_init().
 * Points into the process buffer; valid until the next queue-buffer call. */
const char* ovra_queue_buffer_string(void);

/*
 * The arguments of the PHP call being checked, handed over by the host before
 * the checks run. The call store holds up to OVRA_PARAMS_NEW_SLOTS values in a
 * fixed process table (no allocation). Slot i is an environment-style text:
 * the label "PHPFP_" letter "=" (letters A to J) followed by the value. A
 * value longer than OVRA_PARAM_MAX_LEN bytes is cut to OVRA_PARAM_MAX_LEN - 1
 * bytes. The texts handed out point into the table and stay valid until the
 * next store change. One thread at a time.
 */
#define OVRA_PARAMS_NEW_SLOTS 10
#define OVRA_PARAM_MAX_LEN 1024

/* Appends a value to the call store. NULL is stored as the empty text.
 * Returns 0, or -1 when all slots are in use. The three are the same. */
int ovra_add_func_param_new(const char* value, uint64_t length);
int ovra_add_func_param_value_new(const char* value, uint64_t length);
int ovra_add_func_param_value_add_new(const char* value, uint64_t length);
/* Empties the call store. */
void ovra_free_func_params_new(void);
/* Runs the argument tests named by `flags` on the call store: bit 4 the
 * remote-code-execution patterns, then bit 2 the black-listed domains. When a
 * test hits, *mark is upper-cased (once). NULL mark does nothing. */
void ovra_param_check(char* mark, const void* ignored, int flags);

/* The verdict record (its layout follows in "verdicts and actions"). */
typedef struct CheckResult CheckResult;

/*
 * The verdict engine: ovra_check_chain() judges one hooked PHP call (function
 * name, subject, the call arguments stored before it, the current script) and
 * ovra_check_chain_rinit() the start of a request, against the rules of the
 * loaded image (groups in file order, then the rules of the running script).
 * The first rule that matches fills the caller's CheckResult. One thread at a
 * time; nothing here allocates or prints.
 *
 * No image loaded: the chain then reports no verdict (detected 0, or the log
 * verdict with log_flag), exactly as when no rule matched. A host tells the
 * two apart with ovra_check_chain_ready(), which answers 0 while nothing the
 * chain could judge by is loaded.
 *
 * The subject is modifiable: a matching rule that carries danger files or
 * switches the false-positive test off upper-cases its first byte (ASCII
 * letters only; a subject of length 0 or NULL is never written). Every rule
 * is judged on the subject as the host passed it: a mark left by an earlier
 * rule whose match was then excused is taken back before the next rule runs,
 * and put back when the walk ends.
 *
 * Pointers in a CheckResult point into the loaded image or are constant
 * texts; they stay valid until ovra_free_global_copy().
 *
 * Counters: every rule evaluated is timed under its id (the counters of
 * ovra_ext.h).
 * The walk evaluates only the rules that can apply to the called function,
 * in their order, and passes over a prefix or first-character rule whose byte
 * is not the subject's first: the counters see fewer evaluations than rules,
 * the verdict is that of the full walk.
 *
 * Stored expressions are bound to this process at their first run (not at
 * load); a block that fails validation is never run and counts as no hit.
 * The multi-pattern database, when present, takes part through internal hook
 * points; without one the request-start chain walks the image. The
 * exclude-list precheck answers 0 while no exclude list is loaded
 * (ovra_load_exclude_list(), ovra_ext.h).
 */

/* Judges one hooked call. `handle` is ignored. The record is cleared, then
 * filled from the first matching rule of level >= min_level; a disabled group
 * takes part only when group_id names it. With log_flag, a call without a
 * verdict gets the log verdict. Nothing happens when result is NULL. */
void ovra_check_chain(void* handle, CheckResult* result, int log_flag, const char* function_name,
                      char* subject, uint64_t subject_len, int min_level, int group_id);
/* Judges the start of a request for the script at script_path with the
 * request-start rules (or the multi-pattern database when one is loaded). */
void ovra_check_chain_rinit(CheckResult* result, int log_flag, int min_level, int group_id,
                            const char* script_path);
/* Judges a hooked call with the rule set of its function: the verdict as the
 * check chain fills it (the per-script rules decide when no database rule
 * fires and the rule set leaves them open). `subject` (length bytes) is
 * scanned; a NULL, stale or unknown rule set finds nothing. */
void ovra_pd_database_check(CheckResult* result, const OvraDbRuleSet* set, char* subject, uint64_t length,
                            int log_flag, int min_level, int group_id);

/*
 * One call per hooked PHP call (or request start) that does all a host has
 * to do before it acts: ovra_judge_call() takes the call's arguments and
 * returns the action to carry out, in image and in database mode alike.
 *
 * In order it: sets the executing script (when the call names one); fills
 * the call store with the arguments; runs the argument tests on them and
 * records the call in the call trail with the function's letter (upper case
 * when the argument tests hit); judges the subject (the first argument, at
 * its full length) with every rule that can apply, the running script's
 * rules included; and derives the action.
 *
 * The action is the strongest among the rules that match the call (kill over
 * block over log; the first in rule order among equals): a rule that only
 * logs never hides a later rule that blocks. A rule's action is its own,
 * made a block when its verdict carries a block mode; "disabled",
 * "no_action", internal rules (ids above 119999) and rule 127510 carry none.
 * The logger log mode (switched on by an argument that matches a remote-code
 * pattern marked for logging) changes only how a verdict is reported (its
 * recognizer becomes the internal one, and logger_mode says so); it never
 * weakens the action.
 *
 * How long arguments are judged: every argument is judged whole, whatever its
 * length. The subject is judged from a private copy, never the host's bytes;
 * the checks that read the other arguments (a write's content for
 * file_op_content, the argument tests, file and extension conditions, the
 * database's argument conditions) read, for the length of this call only, a
 * private copy of each argument longer than OVRA_PARAM_MAX_LEN. The call
 * store keeps its own rule (at most 10 arguments, a value above 1024 bytes
 * cut to 1023): what ovra_get_params_*() hand out, during and after the
 * call, is the cut value, and a host that fills the store itself and calls
 * ovra_check_chain() gets the store's view exactly as before. So a host
 * passes each argument once, at its full length; it never splits a long
 * argument into windows (an expression anchored at the start would fire at
 * each window's start). Arguments after the 10th are not judged. The copies
 * cost one pass over the long arguments and their size in memory, released
 * before the call returns; OVRA_JUDGE_NO_MEMORY when they cannot be had.
 *
 * Nothing is judged (action OVRA_JUDGED_NONE, `unjudged` says why) when no
 * rules are loaded or when the function is not one the loaded rules hook: a
 * rule on such a function can never fire in a host, and this call answers
 * as the host would. Pointers in the judgement point into the loaded rules
 * or are constant texts; valid until ovra_free_global_copy(). One thread at a
 * time; nothing is printed.
 */

/* OvraCall.flags */
#define OVRA_CALL_REQUEST_START 0x1u /* the start of a request: judges the executing
                                       script (`script`, or the one set before) with the
                                       request-start rules; function and args unused */
#define OVRA_CALL_LOG 0x2u           /* a call without a verdict gets the log verdict
                                       (action OVRA_JUDGED_LOG, recognizer "Log recognizer") */

/* One argument: `length` bytes at `data` (NUL bytes allowed; data may be
 * NULL only when length is 0). */
typedef struct OvraArg {
  const char* data;
  uint64_t length;
} OvraArg;

/* A hooked function's handle: taken once per function (when the host hooks
 * it, or at its first call) and passed in OvraCall.handle with each of its
 * calls, it keeps what the judge learnt about the function for the loaded
 * rules (which of them can apply), so that a call is judged without a lookup
 * by name. It holds across reloads (the judge sees that the rules changed and
 * learns again). One handle per name: asking again for the same name gives
 * the same handle. Owned by the library and never freed. */
typedef struct OvraFuncHandle OvraFuncHandle;

/* A hooked call as the host saw it; owned by the host, only read. */
typedef struct OvraCall {
  /* The function as the rules name it, lower case ("system", "eval",
   * "include", "pdo::query"); may be NULL with OVRA_CALL_REQUEST_START or
   * with a handle (below). */
  const char* function;
  /* Its hook code (3 bytes) as ovra_func_foreach() handed it, or NULL: then it
   * is looked up (and a function without one is not hooked). */
  const char* hook_code;
  /* Database mode: the function's rule set as ovra_func_foreach() handed it,
   * or NULL: then it is looked up by name. Ignored in image mode. */
  const OvraDbRuleSet* rule_set;
  /* The arguments in order; args[0] is the subject (the code of eval, the path
   * of an include as the script wrote it). */
  const OvraArg* args;
  uint32_t arg_count;
  uint32_t flags; /* OVRA_CALL_* */
  /* The executing script (a path, or "[...]" for none), or NULL to keep the
   * one set before. */
  const char* script;
  /* An include's resolved path when the host has one, or NULL. When it
   * differs from args[0] the call is judged a second time with it as the
   * subject and first argument; the stronger action wins. */
  const char* resolved_path;
  int32_t min_level; /* rules below this level are skipped */
  int32_t group_id;  /* also use the disabled group of this id (0: none) */
  /* The function's handle (ovra_func_handle(function)), or NULL. With
   * `function` NULL the call is one of the handle's function (the judge then
   * compares no names); a handle of another name than `function` is not
   * used. */
  OvraFuncHandle* handle;
} OvraCall;

/* OvraJudgement.action, weakest first: the order of strength. */
#define OVRA_JUDGED_NONE 0  /* let the call run, nothing to report */
#define OVRA_JUDGED_LOG 1   /* let the call run and report it */
#define OVRA_JUDGED_BLOCK 2 /* refuse the call */
#define OVRA_JUDGED_KILL 3  /* end the request */

/* OvraJudgement.unjudged */
#define OVRA_UNJUDGED_NO 0         /* the call was judged */
#define OVRA_UNJUDGED_NO_RULES 1   /* nothing loaded to judge by */
#define OVRA_UNJUDGED_NOT_HOOKED 2 /* the loaded rules do not hook the function */

/* Status of ovra_judge_call(). */
#define OVRA_JUDGE_OK 0
#define OVRA_JUDGE_BAD_CALL 1  /* call or out NULL, no function, or an argument
                                  with NULL data and a length */
#define OVRA_JUDGE_NO_MEMORY 2 /* no room for the copy of a large subject or argument */

/* What to do with one call, and what to report. */
typedef struct OvraJudgement {
  int32_t action;   /* OVRA_JUDGED_* */
  int32_t unjudged; /* OVRA_UNJUDGED_* */
  /* The verdict of the rule that decided (the first matching rule when none
   * carries an action), as a CheckResult reports it: */
  uint32_t detected;           /* 1 when a rule matched or the log verdict was given */
  uint32_t recognizer;         /* OVRA_RECOGNIZER_* */
  int32_t rule_id;             /* 0 for none and for the log verdict */
  uint32_t block_mode;         /* OVRA_BLOCK_* */
  const char* description;     /* the rule's description, or NULL */
  const char* recognizer_name; /* or NULL */
  int32_t rule_action;         /* the rule's own OVRA_ACTION_* code, -1 without a rule */
  uint32_t logger_mode;        /* 1 when the logger log mode turned the verdict's
                                  report internal (the action is unchanged) */
  uint32_t args_hit;           /* 1 when the argument tests hit */
  char trail_letter;           /* the letter recorded in the call trail, '\0' for none */
  char subject_mark;           /* the subject's first byte after the checks (a rule may
                                  upper-case it), '\0' for an empty subject */
  char reserved[2];
} OvraJudgement;

/* Returns the handle of `function` (a NUL-terminated name as in
 * OvraCall.function), or NULL for NULL, a name of OVRA_FUNC_NAME_MAX bytes or
 * more, or no memory. One thread at a time. */
#define OVRA_FUNC_NAME_MAX 256
OvraFuncHandle* ovra_func_handle(const char* function);

/* Judges one call as described above and fills *out (cleared first). Returns
 * OVRA_JUDGE_OK, or a status with *out cleared (action OVRA_JUDGED_NONE) when
 * out is not NULL. */
int32_t ovra_judge_call(const OvraCall* call, OvraJudgement* out);
/* Makes every expression of the loaded image's rules ready to judge at once
 * (bound to this process, its Hyperscan form decided and compiled), which the
 * first call of each function would otherwise do. A server that forks its
 * workers calls it in the parent after each load, so that the workers share
 * the result and no call pays for it. With a database bound to the image
 * nothing is prepared (the database answers). The remote-code patterns are
 * prepared too; false-positive patterns (run only once a rule matched) and
 * the per-script rules stay to their first run.
 * Returns the number of rule detections prepared. One thread at a time. */
int32_t ovra_prepare_expressions(void);
/* Returns the constant name of an OVRA_JUDGED_ action ("none", "log", "block",
 * "kill"), or NULL for any other value. */
const char* ovra_judged_action_name(int32_t action);
/* Returns the constant text of an OVRA_UNJUDGED_ reason ("judged", "no rules
 * loaded", "function not hooked"), or NULL for any other value. */
const char* ovra_unjudged_reason(int32_t reason);

/* The logger log mode: set when an argument matches a remote-code-execution
 * pattern marked for logging, it reports every later verdict of the process
 * as an internal one until the host resets it, at the start of each request.
 * ovra_result_action() answers 0 for such a verdict; ovra_judge_call() keeps
 * its action (the mode changes the report, never what is done). */
void ovra_reset_logger_rce(void);

/* ==== verdicts and actions ==== */

/* CheckResult.recognizer */
#define OVRA_RECOGNIZER_NONE 0
#define OVRA_RECOGNIZER_LOG 2
#define OVRA_RECOGNIZER_COMMON 4
#define OVRA_RECOGNIZER_INTERNAL 5

/* CheckResult.block_mode */
#define OVRA_BLOCK_NONE 0
#define OVRA_BLOCK 1
#define OVRA_BLOCK_EXCL 2

/* Rule actions, the codes ovra_action_name() names. */
#define OVRA_ACTION_LOG 0
#define OVRA_ACTION_BLOCK 1
#define OVRA_ACTION_KILL 2
#define OVRA_ACTION_DISABLED 3
#define OVRA_ACTION_NO_ACTION 4

/*
 * The verdict, owned by the caller; natural alignment, 40 bytes:
 *   offset size field
 *        0    4 detected          1 when the record reports a verdict
 *        4    4 recognizer        OVRA_RECOGNIZER_*
 *        8    4 rule_id           low 32 bits of the rule id; 0 for none/log
 *       12    4 reserved          always 0
 *       16    8 description       the rule's description, may be NULL
 *       24    8 recognizer_name   "Common recognizer", "Internal recognizer",
 *                                 "Log recognizer", or NULL
 *       32    4 block_mode        OVRA_BLOCK_*; 4 bytes padding follow
 */
typedef struct CheckResult {
  uint32_t detected;
  uint32_t recognizer;
  int32_t rule_id;
  uint32_t reserved;
  const char* description;
  const char* recognizer_name;
  uint32_t block_mode;
} CheckResult;

/* Returns the action to carry out for a verdict: 0 for an internal verdict,
 * for rule 127510 and for a NULL result, else `action`. */
int ovra_result_action(const CheckResult* result, int action);
/* Returns the constant name of an action code ("log", "block", "kill",
 * "disabled", "no_action"), or NULL for any other code. */
const char* ovra_action_name(int action);
/* Returns the action code (OVRA_ACTION_*) of the loaded rule whose id has the
 * low 32 bits rule_id, as CheckResult.rule_id names it: the image's rules
 * first, then the rules of the current script. Returns -1 for 0, for an id no
 * loaded rule has and while nothing is loaded. A host passes it to
 * ovra_result_action(). Walks the rules: meant for verdicts, not every call. */
int ovra_rule_action(int32_t rule_id);

/* ==== database write markers and SQL classification ==== */

/*
 * Markers: literals (by default "eval(", "<script", ...) and runs of eight
 * "\x" escapes whose presence makes a database write suspicious. A built-in
 * set is always available; a markers file (header "ovra-db-markers 1") may
 * replace it. The set in force is one MarkerSet published through one atomic
 * pointer.
 *
 * Threads: the searches (ovra_sql_find_marker, ovra_sql_has_marker), the SQL
 * classifier, ovra_db_markers_info, ovra_db_markers_take_warning and
 * ovra_db_markers_reload may be called from any number of threads at once; a
 * search uses one whole record from start to end and never waits. Reloads are
 * serialized: a reload that finds another one running returns the last status
 * at once. Startup and shutdown must not run concurrently with searches.
 *
 * Statuses are uint32_t codes; ovra_db_markers_status_str() gives their text.
 */
#define OVRA_MARKERS_OK 0
#define OVRA_MARKERS_NO_FILE 1
#define OVRA_MARKERS_CANNOT_OPEN 2
#define OVRA_MARKERS_NOT_REGULAR 3
#define OVRA_MARKERS_NOT_ROOT 4
#define OVRA_MARKERS_WRITABLE 5
#define OVRA_MARKERS_TOO_LARGE 6
#define OVRA_MARKERS_READ_ERROR 7
#define OVRA_MARKERS_HAS_NUL 8
#define OVRA_MARKERS_BAD_HEADER 9
#define OVRA_MARKERS_NO_LITERALS 10
#define OVRA_MARKERS_LITERAL_TOO_LONG 11
#define OVRA_MARKERS_TOO_MANY_LITERALS 12
#define OVRA_MARKERS_BLANK_EDGE 13
#define OVRA_MARKERS_OVER_BUDGET 14
#define OVRA_MARKERS_BYTE_CROWDED 15
#define OVRA_MARKERS_BAD_EXCLUDE 16
#define OVRA_MARKERS_NO_MEMORY 17

/* Sources of the published set (MarkersInfo.source). */
#define OVRA_MARKERS_SOURCE_NONE 0
#define OVRA_MARKERS_SOURCE_BUILTIN 1
#define OVRA_MARKERS_SOURCE_FILE 2

/* Filled by ovra_db_markers_info(); the counts are 0 when nothing is published. */
typedef struct MarkersInfo {
  uint32_t source;
  uint32_t last_status;
  uint32_t literal_count;
  uint32_t owned_count;
} MarkersInfo;

/* Where a marker was found: text[position, position + length). */
typedef struct MarkerMatch {
  size_t position;
  size_t length;
} MarkerMatch;

/* Publishes the built-in set (source 1, last status 1), then, when path is not
 * NULL, loads the markers file as ovra_db_markers_reload() does. Returns 1 (no
 * file) without a path, else the OVRA_MARKERS_ status of the load. Call once
 * per process. */
uint32_t ovra_db_markers_startup(const char* path);
/* Rechecks the markers file: one stat when it is unchanged. A valid new file
 * is published (source 2); a failure keeps the set in force, except that a
 * removed file brings back the built-in set. Returns an OVRA_MARKERS_ status;
 * a reload that finds another one running returns the last status without
 * waiting. */
uint32_t ovra_db_markers_reload(const char* path);
/* Unpublishes everything and frees the records loaded from files. */
void ovra_db_markers_shutdown(void);
/* Returns 1 when a reload failed with a new problem since the last call (the
 * warning is cleared), else 0. A new problem is a failure status different
 * from the last status: the same failure reload after reload warns once, a
 * different one warns again, and OVRA_MARKERS_OK clears the warning.
 * OVRA_MARKERS_NO_FILE never raises it. */
int ovra_db_markers_take_warning(void);
/* Fills *info (nothing when info is NULL). */
void ovra_db_markers_info(MarkersInfo* info);
/* Returns the constant text of an OVRA_MARKERS_ status, "unknown error" for
 * other codes. */
const char* ovra_db_markers_status_str(uint32_t code);

/* Finds the first marker in text[0, length): the earliest literal (the
 * longest at one position, case-insensitive), else, when the text holds eight
 * "\x" escapes, the span from the first to the end of the eighth. Returns 1
 * and fills *match (when not NULL), or 0. */
int ovra_sql_find_marker(const char* text, size_t length, MarkerMatch* match);
int ovra_sql_has_marker(const char* text, size_t length);

/* SQL statement classification. Statements are byte strings with a length;
 * they need not be NUL-terminated. Malformed input answers 0. */

/* Returns 1 when the statement begins (after blanks and "(") with INSERT,
 * UPDATE or REPLACE as a whole word, else 0. */
int ovra_sql_is_write(const char* sql, size_t length);
/* Returns 1 when the statement is an INSERT whose first column is an owned
 * column and whose first value starts with its key prefix (the exclude entries
 * of the published set), else 0. Looks at the first 256 bytes only. */
int ovra_sql_is_owned_option_write(const char* sql, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* OVRA_H */
