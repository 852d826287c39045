/*
 * ovra_ext.h: the rest of what libovra exports, beyond what a host needs
 * (ovra.h, included here): the building blocks the host calls are made of,
 * the rules whitelist and per-script rules, the markers set and its parts,
 * the call and request context, the counters and the debug log, the
 * multi-pattern database and the exclude list. A host needs these only to do
 * part of a job by itself, to report, or to test; the library's own units use
 * them too. The conventions of ovra.h hold here.
 */
#ifndef OVRA_EXT_H
#define OVRA_EXT_H

#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== types shared by several families ==== */

/* The size of a StrMap (ovra.h); its all-zero bytes are an empty map too. A
 * host that needs one of its own (to read a whitelist into) keeps an
 * OvraStrMapStorage and makes it an empty map with ovra_strmap_init(); no
 * cast is needed. */
#define OVRA_STRMAP_SIZE 32

/* Storage for one StrMap: the size and the alignment of the map. */
typedef union OvraStrMapStorage {
  unsigned char bytes[OVRA_STRMAP_SIZE];
  uint64_t align_u64;
  void* align_ptr;
} OvraStrMapStorage;

/* Makes *storage an empty map and returns it as a StrMap, or returns NULL for
 * a NULL storage. The map lives in the storage: it is released with the
 * function of what was read into it (ovra_free_rules_whitelist()), after which
 * it is an empty map again. */
StrMap* ovra_strmap_init(OvraStrMapStorage* storage);

/* One rule of a loaded rule list; its layout is internal. */
typedef struct Rule Rule;

/* ==== storage loading ==== */

/* The root record of a loaded image; its layout is internal. */
typedef struct GlobalData GlobalData;

/* Returns the current root record, or NULL while nothing is loaded. Valid
 * until ovra_free_global_copy(). */
GlobalData* ovra_get_global_data(void);

/* How a restored image is given back: free() after a ".rules" restore, the
 * unmapping release after an mmap-dump restore. */
typedef void (*OvraImageRelease)(void* image);

/* Chooses the newest image pair as ovra_make_global_copy() does (ovra.h), records its ".rules" path
 * as the current database path, and restores it. Returns the restored region
 * and stores the function that releases it in *release, or returns NULL
 * (*release then unchanged). The region is the caller's alone: it is not the
 * loaded copy, ovra_free_global_copy() never releases it, and the caller
 * gives it back exactly once with (*release)(region). REQUIRES: release is not
 * NULL. */
void* ovra_restore_from_options(OvraImageRelease* release);

/* Results of ovra_restore_dump(). */
#define OVRA_RESTORE_ATTEMPTED 0    /* the restore ran (its image may be NULL) */
#define OVRA_RESTORE_NO_LOCK_FILE 1 /* the lock file cannot be opened */
#define OVRA_RESTORE_LOCK_FAILED 4  /* the shared lock is not granted */

/* Restores the ".rules" file at `path` under the shared lock and makes the
 * region the loaded image: ovra_free_global_copy() releases it, the caller
 * never does. A copy loaded before is released first (ovra_free_global_copy()),
 * but only once the lock is held. `key` is ignored: the system's one image key
 * is always used. Returns OVRA_RESTORE_ATTEMPTED (the loaded image is NULL
 * when the file cannot be restored), OVRA_RESTORE_NO_LOCK_FILE or
 * OVRA_RESTORE_LOCK_FAILED (nothing changed). */
int32_t ovra_restore_dump(const char* path, int key);
/* Sets the database version (OVRA_MODE_IMAGE or OVRA_MODE_DATABASE);
 * ovra_make_global_copy() does. */
void ovra_set_database_version(int32_t version);

/* ==== settings and request identity ==== */

/* Returns the tenant buffer ("" when no tenant is set). */
const char* ovra_get_cur_tenant(void);
/* Returns the first character of the current script name as a signed value:
 * non-zero when a script is set. */
int ovra_isset_cur_php_fname(void);
/* Clear the current and the prefixed script name; the whitelist entry is kept
 * until the next ovra_set_cur_php_fname(). The two are the same. */
void ovra_reset_cur_php_fname(void);
void ovra_free_cur_php_fname(void);

/* Reads the internal configuration file: every line "key=value" (split at the
 * first "=", both sides trimmed of white space; lines without "=" ignored; no
 * comment syntax; a later key replaces an earlier one). Any configuration read
 * before is released first. An unreadable file leaves it empty. Lines longer
 * than 29999 bytes are handled as several lines. */
void ovra_read_internal_config(const char* path);
/* Returns the value stored for `key`, or NULL. Valid until the configuration
 * is read again or released. */
const char* ovra_get_config_key(const char* key);
/* Releases the internal configuration; it is empty afterwards. */
void ovra_free_internal_config(void);

/* Returns a malloc()ed copy of the environment variable `name` when it is set,
 * not empty and made only of ASCII letters, digits, "_" and "-"; otherwise a
 * copy of `def` when that is neither NULL nor empty; otherwise NULL (also for a
 * NULL or empty name). The caller free()s the result. */
char* ovra_getenv(const char* name, const char* def);
/* Copies a valid tenant into the tenant buffer; anything else empties it.
 * ovra_make_global_copy() calls it with the tenant of its options. */
void ovra_set_tenant(const char* tenant);
/* Normalises a script name in place: "/srv/a.php(12) : eval()'d code" becomes
 * "/srv/a.php". A name without ":" is left as it is; otherwise it is cut at its
 * first ":" and then before a trailing "(digits) " decoration. */
void ovra_extract_correct_php_script_name(char* name);
/* Rebuilds the prefixed name: "/" tenant script when the tenant is set, the
 * script name is absolute and the result fits OVRA_SCRIPT_NAME_SIZE; else "". */
void ovra_build_cur_php_fname_prefixed(void);
/* Switches the test environment off; ovra_is_test_env_enabled() returns the
 * switch (0 or 1). */
void ovra_check_test_enabled(void);
int ovra_is_test_env_enabled(void);

/* ==== rules whitelist ==== */

/*
 * A rules whitelist file lists per script path the rule ids that must not fire
 * for it, plus an optional default list for every script, in layout version 3
 * (fixed 4228-byte records) or 4 (packed variable records). The file is read
 * whole into one process buffer (a static one of OVRA_WL_STATIC_BUFFER_SIZE
 * bytes, or a heap buffer of exactly the file's size when it is not smaller);
 * the map's values are 8-byte references into that buffer. Reading another
 * file or calling ovra_free_wl_buffer() invalidates them, so a whitelist is
 * released with ovra_free_rules_whitelist() before the next file is read.
 * ovra_make_global_copy() reads the tenant's file into the loaded rules; a
 * host reads one of its own into a map made with ovra_strmap_init().
 * Nothing is reported as an error: a missing file, an unknown version, a
 * version 3 file of the wrong size or a truncated version 4 record leave the
 * whitelist empty or keep the records read so far. The readers print only
 * when given an output descriptor (not negative).
 *
 * An entry (const unsigned char*) is a reference into the file buffer: for
 * version 3 its first of 32 ids, for version 4 its count byte. Its ids are
 * sorted by the reader. It is valid until the whitelist is released or
 * another file is read; never free() it.
 */
#define OVRA_WL_STATIC_BUFFER_SIZE 100000u

/* Returns the whitelist path for an application: out holding
 * "<options dir>applications/<app_id>_rules_whitelist" when app_id is a valid
 * tenant (see ovra_tenant_of()) without "/" and the path fits in size bytes;
 * otherwise the global "<options dir>rules_whitelist" (a static text). */
const char* ovra_whitelist_path(char* out, size_t size, const char* app_id);
/* Reads a whitelist file into `whitelist` (an empty map, or one released with
 * ovra_free_rules_whitelist()). The same as ovra_read_whitelist_from_file2()
 * without output. */
void ovra_read_whitelist_from_file(StrMap* whitelist, const char* path);
/* Returns 1 when `rule_id` is whitelisted for the current script: listed by
 * its entry (ovra_get_cur_wl_entry(); an entry whose first id is 0 lists every
 * id) or by the default entry (ovra_get_default_wl_entry()), else 0. */
int ovra_rule_whitelisted(uint32_t rule_id);
/* Releases the map's storage and zeroes it, and forgets the default entry and
 * the current script's entry. NULL does nothing. The file buffer stays. */
void ovra_free_rules_whitelist(StrMap* whitelist);
/* Releases a heap file buffer (forgetting the default entry and the current
 * script's entry, which point into it) and falls back to the static buffer.
 * REQUIRES: no whitelist read into the heap buffer is still used. */
void ovra_free_wl_buffer(void);

/* Returns the entry of `script` in `whitelist`, or NULL when it has none (also
 * for a NULL map or script). `script` is matched byte for byte against the
 * stored paths, as ovra_set_cur_php_fname() does with the normalised name. */
const unsigned char* ovra_whitelist_lookup(StrMap* whitelist, const char* script);
/* Returns the current script's entry, found by ovra_set_cur_php_fname(), or
 * NULL. */
const unsigned char* ovra_get_cur_wl_entry(void);
/* Returns the default entry of the last file read, or NULL. */
const unsigned char* ovra_get_default_wl_entry(void);
/* Returns the layout version (API_VER) of the last file read; 3 before any. */
int32_t ovra_wl_api_version(void);
/* Returns 1 when `entry`, in the layout of the last file read, lists
 * `rule_id`, else 0 (also for NULL and for a version 4 entry of count 0).
 * With `whole_script` not 0 an entry whose first id is 0 lists every id: that
 * is how a script's entry whitelists the whole script. */
int ovra_wl_entry_lists(const unsigned char* entry, uint32_t rule_id, int whole_script);
/* Reads a whitelist file into `whitelist` and, when out_fd is not negative,
 * prints it to out_fd as YAML ("---", "# API_VER: n", one block per record in
 * file order, "..."). A file that cannot be opened prints nothing. */
void ovra_read_whitelist_from_file2(StrMap* whitelist, const char* path, int out_fd);
/* The two layout parsers over size bytes of a file (header included). The
 * entries refer into data and their ids are sorted in place, so data must stay
 * writable and alive while the whitelist is used. */
void ovra_parse_whitelist_data_ver3(unsigned char* data, uint32_t size, StrMap* whitelist,
                                    int out_fd);
void ovra_parse_whitelist_data_ver4(unsigned char* data, uint32_t size, StrMap* whitelist,
                                    int out_fd);
/* Prints one record to fd (nothing when fd is negative): "\"key\": []" when
 * `empty`, else "\"key\":", an alignment comment with the address of ids, and
 * "- id" for every non-zero id (every id with print_zeros). ids may be
 * unaligned: count little-endian 32-bit values. */
void ovra_dump_rules(int fd, int empty, const char* key, const void* ids, int count,
                     int print_zeros);
/* Compares two (possibly unaligned) unsigned 32-bit ids for descending order:
 * 1 when *a < *b, -1 when *a > *b, 0 when equal. qsort()/bsearch() compatible. */
int ovra_wl_item_comp(const void* a, const void* b);

/* ==== call trail and text, path and hash helpers ==== */

/* Counts one other operation (a call that is not recorded). */
void ovra_queue_buffer_anyop(void);
/* Upper-cases the newest letter (marks the call that caused a detection). */
void ovra_queue_buffer_uppercase_last(void);
/* Returns the length of the trail without its NUL, 0 before initialisation. */
uint64_t ovra_queue_buffer_string_len(void);

/* Text helpers. Only the ASCII letters A-Z are ever case-folded. */

/* Returns c lower-cased when it is A-Z, else c unchanged. */
char ovra_lc(char c);
/* Returns 1 when `prefix` (NUL-terminated) is a case-insensitive prefix of the
 * first n bytes of text, else 0. An empty prefix answers 1. */
int ovra_ci_prefix(const char* text, size_t n, const char* prefix);
/* Returns a malloc()ed copy of text without leading and trailing white space
 * (isspace), or NULL when allocation fails. The caller free()s it. */
char* ovra_my_strtrim(const char* text);
/* Returns a malloc()ed copy of text, or NULL when text is NULL or allocation
 * fails. The caller free()s it. */
char* ovra_inner_strdup(const char* text);
/* Returns a malloc()ed, NUL-terminated copy of at most max bytes of text, or
 * NULL when text is NULL or allocation fails. The caller free()s it. */
char* ovra_inner_strndup(const char* text, size_t max);
/* Number to text in base 2..36 (digits above 9 as a-z), NUL-terminated; a
 * value of 0 or below is written as "0". Returns the number of characters
 * written without the NUL. An unsupported base writes "" and returns 0.
 * REQUIRES: out holds at least 65 bytes (64 binary digits and the NUL). */
int ovra_itoa(int32_t value, char* out, int base);
int ovra_ltoa(int64_t value, char* out, int base);
int ovra_lltoa(long long value, char* out, int base);
/* Reverses the first len bytes of text in place. */
void ovra_reverse(char* text, size_t len);
/* Exchanges *a and *b. */
void ovra_swap(char* a, char* b);

/* Path helpers. */

/* Size of the output buffer of ovra_resolve_path(), with its NUL. */
#define OVRA_RESOLVE_PATH_SIZE 4096

/* Returns out holding "/" tenant path when the tenant is not empty, path is
 * absolute and both fit in size bytes with the NUL; else returns path itself. */
const char* ovra_to_prefixed(char* out, size_t size, const char* tenant, const char* path);
/* Lexical clean-up of path into out (OVRA_RESOLVE_PATH_SIZE bytes): repeated
 * and final slashes dropped, "/./" folded, "/../" removes the last component;
 * the file system is not consulted. Returns out, or NULL when the result does
 * not fit (out then holds the partial result, terminated). */
char* ovra_resolve_path(const char* path, char* out);
/* Resolves path lexically, a relative one against the base directory, into out
 * (size bytes, truncated and NUL-terminated). Returns out, or NULL on failure. */
char* ovra_realpath_local(const char* path, const char* base, char* out, size_t size);
/* Results of ovra_translate_to_real_path(). */
#define OVRA_REAL_PATH_OK 0     /* out holds the canonical path */
#define OVRA_REAL_PATH_FAILED 1 /* no such file, or no room for the result */
/* ovra_realpath_local() followed by realpath(3): symbolic links resolved, the
 * file must exist. Returns OVRA_REAL_PATH_OK with the canonical path in out
 * (size bytes, truncated, NUL-terminated), or OVRA_REAL_PATH_FAILED. */
int ovra_translate_to_real_path(const char* path, const char* base, char* out, size_t size);

/* Small text utilities. */

/* Appends source to the text in buffer (buffer_size bytes); *remaining is the
 * free space including the terminator's byte and starts as buffer_size. Always
 * leaves a NUL after the text; what does not fit is cut. */
void ovra_strnadd(char* buffer, const char* source, size_t source_length, size_t buffer_size,
                  size_t* remaining);
/* Returns 1 when the page holding address is mapped, else 0. */
int ovra_is_valid_ptr(const void* address);
/* Writes value in lower-case hex without leading zeros and a NUL ("" for 0).
 * Returns the number of digits. REQUIRES: out holds 17 bytes. */
int ovra_hex(uint64_t value, char* out);
/* Returns 1 when text begins with prefix, 0 when not, -1 when either is NULL. */
int ovra_has_prefix(const char* text, const char* prefix);
/* Returns 1 when a and b are equal after folding A-Z. */
int ovra_ci_eq(char a, char b);
/* Returns 1 when needle occurs in text case-insensitively; 0 for a NULL text
 * and for a NULL or empty needle. */
int ovra_name_has_ci(const char* text, const char* needle);

/* SHA-256 as lower-case hexadecimal. */

/* Writes the 64 hex digits of the SHA-256 digest of len bytes, no NUL. */
void ovra_make_sha256_ex(const void* data, size_t len, char out[64]);
/* Writes the 64 hex digits of the digest of text (without its NUL) and a NUL
 * as the 65th byte. */
void ovra_get_sha256(const char* text, char out[65]);

/* ==== database write markers and SQL classification ==== */

#define OVRA_MARKERS_MAX_LITERALS 64
#define OVRA_MARKERS_MAX_LITERAL_LEN 32
#define OVRA_MARKERS_MAX_PER_BYTE 8
#define OVRA_MARKERS_COST_BUDGET 32
#define OVRA_MARKERS_MAX_OWNED 64
#define OVRA_MARKERS_MAX_OWNED_LEN 128
#define OVRA_MARKERS_MAX_FILE 32768
/* Buffer size for ovra_db_markers_read(): the largest file plus one byte. */
#define OVRA_MARKERS_READ_BUFFER (OVRA_MARKERS_MAX_FILE + 1)

/* One literal of a MarkerSet: bytes literal_pool[offset, offset + length). */
typedef struct MarkerRef {
  uint16_t offset;
  uint16_t length;
} MarkerRef;

/*
 * The compiled marker set: one flat block without pointers, naturally aligned,
 * 11472 bytes. Built in place with ovra_db_markers_clear/add/add_owned/
 * finalize (or build/parse) and only then published; never changed while
 * published.
 *
 *   offset  size  field
 *        0     4  ready                1 after a successful finalize
 *        4     1  literal_count        0..64
 *        6     2  literal_pool_used
 *        8     4  max_cost             worst-case bytes compared per position
 *       12   256  literals[64]         sorted by finalize
 *      268    64  order[64]            literal indexes grouped by first byte
 *      332   256  bucket_start[256]    first index in order per first byte
 *      588   256  bucket_count[256]    literals per first byte, 0..8
 *      844  2048  literal_pool         lower-cased literal bytes
 *     2892     1  owned_count          exclude entries, 0..64
 *     2894     2  owned_pool_used
 *     2896   128  owned_column_offset[64]
 *     3024    64  owned_column_length[64]
 *     3088   128  owned_prefix_offset[64]
 *     3216    64  owned_prefix_length[64]
 *     3280  8192  owned_pool           column names and key prefixes, case kept
 */
typedef struct MarkerSet {
  uint32_t ready;
  uint8_t literal_count;
  uint16_t literal_pool_used;
  uint32_t max_cost;
  MarkerRef literals[OVRA_MARKERS_MAX_LITERALS];
  uint8_t order[OVRA_MARKERS_MAX_LITERALS];
  uint8_t bucket_start[256];
  uint8_t bucket_count[256];
  uint8_t literal_pool[OVRA_MARKERS_MAX_LITERALS * OVRA_MARKERS_MAX_LITERAL_LEN];
  uint8_t owned_count;
  uint16_t owned_pool_used;
  uint16_t owned_column_offset[OVRA_MARKERS_MAX_OWNED];
  uint8_t owned_column_length[OVRA_MARKERS_MAX_OWNED];
  uint16_t owned_prefix_offset[OVRA_MARKERS_MAX_OWNED];
  uint8_t owned_prefix_length[OVRA_MARKERS_MAX_OWNED];
  uint8_t owned_pool[OVRA_MARKERS_MAX_OWNED * OVRA_MARKERS_MAX_OWNED_LEN];
} MarkerSet;

/* An entry of a literal table (not terminated). */
typedef struct MarkerLiteral {
  const char* text;
  size_t length;
} MarkerLiteral;

/* Identity of a markers file: what a change of the file changes. Fill it with
 * ovra_db_markers_file_id(); compare two with ovra_db_markers_same_file(). */
typedef struct MarkersFileId {
  uint64_t device;
  uint64_t inode;
  int64_t size;
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  int64_t ctime_sec;
  int64_t ctime_nsec;
} MarkersFileId;

/* Chooses the slice of a text of total bytes to keep, at most window bytes,
 * around the marker when one is given (NULL: the start of the text). */
void ovra_sql_capture_window(size_t total, size_t window, const MarkerMatch* marker, size_t* start,
                             size_t* length);

/* Returns the published set, or NULL. Not protected against reloads: a record
 * loaded from a file is released by the library once a later reload (or
 * publish) has replaced it and the searches that were using it are done, at
 * the latest by ovra_db_markers_shutdown(). So the pointer may be held only by
 * the thread that reloads, and only until that thread's next call of
 * ovra_db_markers_reload, _startup, _publish or _shutdown, and only when no
 * other thread reloads meanwhile. Other threads call the search and classifier
 * functions, which keep their record alive themselves. Never free it. */
const MarkerSet* ovra_db_markers_get(void);
/* Publishes set, after any running reload. NULL unpublishes: the searches
 * then use the built-in literals (without a record), ovra_db_markers_get()
 * returns NULL and ovra_db_markers_info() reports source
 * OVRA_MARKERS_SOURCE_NONE until the next startup or successful reload. A
 * caller-owned set must stay valid and unchanged until
 * ovra_db_markers_shutdown(): readers may still use it after it has been
 * replaced; the library never frees it. REQUIRES: set is NULL or ready. */
void ovra_db_markers_publish(const MarkerSet* set);

/* Building a set in place. Each returns an OVRA_MARKERS_ status; on failure
 * the set is not ready and must not be published. */
void ovra_db_markers_clear(MarkerSet* set);
uint32_t ovra_db_markers_add(MarkerSet* set, const char* bytes, size_t length);
uint32_t ovra_db_markers_add_owned(MarkerSet* set, const char* column, size_t column_length,
                                   const char* prefix, size_t prefix_length);
uint32_t ovra_db_markers_finalize(MarkerSet* set);
/* clear, add every table literal in order, add the built-in exclude entry
 * (column "option_name", prefix "_transient_velkora_security_rules_"), finalize. */
uint32_t ovra_db_markers_build(MarkerSet* set, const MarkerLiteral* table, size_t count);
/* Compiles the bytes of a markers file; returns an OVRA_MARKERS_ status. */
uint32_t ovra_db_markers_parse(MarkerSet* set, const char* data, size_t length);
/* Reads a markers file into buffer (buffer_size bytes, usually
 * OVRA_MARKERS_READ_BUFFER) without following a final symbolic link; checks
 * that it is a regular file owned by root, not group- or world-writable, at
 * most 32768 bytes, unchanged during the read and, when expected is not NULL,
 * of that identity. Returns an OVRA_MARKERS_ status; *length_read is set once
 * reading has started. */
uint32_t ovra_db_markers_read(const char* path, char* buffer, size_t buffer_size,
                              size_t* length_read, const MarkersFileId* expected);
/* Fills *id from a stat of path that does not follow a final symbolic link
 * (the identity ovra_db_markers_read() checks against expected). Returns
 * OVRA_MARKERS_OK, OVRA_MARKERS_NO_FILE (no such path, or path NULL) or
 * OVRA_MARKERS_CANNOT_OPEN (any other failure, or id NULL); on failure *id,
 * when given, is zeroed. */
uint32_t ovra_db_markers_file_id(const char* path, MarkersFileId* id);
/* Returns 1 when both identities are equal (times to the nanosecond). */
int ovra_db_markers_same_file(const MarkersFileId* a, const MarkersFileId* b);
/* Order of literals in a set: bytes over the shorter length, then shorter
 * first. Returns <0, 0 or >0. */
int ovra_db_markers_ref_cmp(const MarkerSet* set, const MarkerRef* a, const MarkerRef* b);
/* Worst-case bytes compared at a position whose folded byte is first_byte: the
 * largest, over the literals A starting with it, of the summed common-prefix
 * lengths of A with each of them. REQUIRES: set has been finalized. */
uint32_t ovra_db_markers_group_cost(const MarkerSet* set, uint8_t first_byte);
/* The rules of ovra_sql_find_marker, implemented plainly over a literal table
 * (for checking). */
int ovra_db_markers_reference_find(const MarkerLiteral* table, size_t count, const char* text,
                                   size_t length, MarkerMatch* match);
/* Finds the first case-insensitive occurrence of pattern at a position below
 * limit. Returns 1 with *position set, or 0. */
int ovra_ci_find(const char* text, size_t text_length, const char* pattern, size_t pattern_length,
                 size_t limit, size_t* position);

/* Parts of the SQL classification. */
/* Returns 1 when text begins with word (NUL-terminated, case-insensitive) and
 * the next byte, if any, is not a letter, digit or "_". */
int ovra_sql_first_word_is(const char* text, size_t length, const char* word);
int ovra_sql_ws(unsigned char c);
int ovra_sql_ident(unsigned char c);
int ovra_sql_head_char(unsigned char c);
/* Returns the first position at or after pos that is not whitespace, or length. */
size_t ovra_sql_skip_ws(const char* text, size_t length, size_t pos);
/* Returns 1 when text[pos, pos + length) equals column case-insensitively. */
int ovra_sql_owned_col_eq(const char* text, size_t pos, size_t length, const char* column,
                          size_t column_length);
/* Returns 1 when text[pos, pos + length) equals any owned column. */
int ovra_sql_owned_any_col(const char* text, size_t pos, size_t length);
/* Returns 1 when text[column_pos, column_pos + column_length) equals column and
 * text[value_pos, text_length) begins with prefix (byte-exact). */
int ovra_sql_owned_match(const char* text, size_t text_length, size_t column_pos,
                         size_t column_length, size_t value_pos, const char* column,
                         size_t column_len, const char* prefix, size_t prefix_len);

/* ==== script rules ==== */

/*
 * Rules that apply to one PHP script only. The script list (script name to the
 * base name of its rule file) is loaded by ovra_make_global_copy() from
 * <options dir>phptarvosy.compiled.rules/autorules.slistdump, else from
 * autorules.slist beside it. A script's rule file (<base>.sruledump, else
 * <base>.srule) is loaded the first time its rules are asked for and cached,
 * also when it has none, until ovra_reset_script_rules() (or
 * ovra_free_queue()) or ovra_free_global_copy(). One thread at a time.
 */

/* One loaded per-script rule file; its layout is internal. The cache owns it:
 * never free() it. */
typedef struct ScriptRuleSet ScriptRuleSet;

/* Size of the buffers that hold a per-script file path, NUL included. */
#define OVRA_SCRIPT_RULES_PATH_SIZE 4096

/* Returns the rules of `key` (a script path, its tenant-prefixed form, or
 * "*"), or NULL when it has none. `token` identifies the current script
 * (the name pointer given to ovra_set_cur_php_fname()); while the same token
 * is passed in the same memo slot (0 to 2), the first answer of that slot is
 * returned without any lookup. NULL for a NULL token, a NULL or empty key, a
 * slot outside 0 to 2, or without a script list. Valid until the next reset. */
ScriptRuleSet* ovra_get_script_rules(const char* key, const void* token, int slot);
/* Returns the first rule of a set (the rules in the order of their file), or
 * NULL for a NULL set. Valid as long as the set. */
const Rule* ovra_script_rules_first(const ScriptRuleSet* set);
/* Returns the rule after `rule` in its list, or NULL after the last one and
 * for NULL. */
const Rule* ovra_rule_next(const Rule* rule);
/* Returns the id of a rule, 0 for NULL. */
int64_t ovra_rule_id(const Rule* rule);
/* Releases every cached rule file and forgets the memo; the list stays. No
 * ScriptRuleSet (and no Rule of one) handed out before may be used
 * afterwards. */
void ovra_reset_script_rules(void);

/* Returns out holding the script-rules directory followed by `name`, or
 * holding "" when that does not fit in size bytes (nothing is written when
 * size is 0). */
char* ovra_script_rules_artifact(char* out, size_t size, const char* name);
/* Loads the script list; without one every lookup answers NULL. A list loaded
 * before is released first, with the cache. ovra_make_global_copy() calls it. */
void ovra_load_script_rules(void);
/* Resets as above and releases the script list. ovra_free_global_copy() calls
 * it. */
void ovra_free_script_rules(void);

/* ==== call arguments ==== */

/*
 * The list store: ParamList (owned by the caller, zero-filled when empty) of
 * heap ParamValue records, each value cut to OVRA_PARAM_MAX_LEN bytes.
 * Released with ovra_free_func_params(). The call store is in ovra.h.
 */
typedef struct ParamValue {
  char* value;             /* heap copy, NUL-terminated */
  char* name;              /* heap copy of the second text, or NULL */
  int32_t index;           /* position in the list, from 1 */
  struct ParamValue* next; /* following record, NULL at the end */
  int32_t length;          /* requested length, 0..OVRA_PARAM_MAX_LEN */
} ParamValue;

typedef struct ParamList {
  ParamValue* head;
  ParamValue* tail;
  int32_t count;
  int32_t failed; /* 1 once an append ran out of memory; never cleared here */
} ParamList;

/* Stored records of the loaded image, passed by pointer only. */
typedef struct RcePattern RcePattern;
typedef struct RevOrderedSet RevOrderedSet;

/* Returns the number of values in the call store (0..10). */
int32_t ovra_get_params_new_numb(void);
/* Returns the value of slot *cursor and sets *length to its recorded length;
 * for a cursor outside the values sets *cursor to -1, *length to 0 and returns
 * NULL. NULL cursor or length: returns NULL. */
const char* ovra_get_params_index_new(int32_t* cursor, int32_t* length);
/* As ovra_get_params_index_new(), then advances *cursor unless it is -1.
 * Iterate from a cursor of 0 until it comes back as -1. */
const char* ovra_get_params_new(int32_t* cursor, int32_t* length);
/* Returns the label-and-value text of a slot in use, or NULL. */
const char* ovra_get_params_new_raw(int32_t slot);

/* Copies the 3-byte hook code of a hooked PHP function into out (no NUL is
 * written) and returns out; returns NULL when the function is not hooked, the
 * name or out is NULL, or no image is loaded. REQUIRES: out holds 3 bytes. */
char* ovra_is_function_hooked(const char* name, char* out);
/* Appends a copy of at most `length` bytes of value (NULL: the empty text; a
 * negative length counts as 0) to the list. Returns 0, or -1 when the list is
 * NULL or memory ran out (then list->failed is 1). */
int ovra_add_func_param(ParamList* list, const char* value, int length);
int ovra_add_func_param_value(ParamList* list, const char* value, int length);
/* The same with an optional second text (copied whole when not NULL). */
int ovra_add_func_param_value_add(ParamList* list, const char* value, const char* second,
                                  int length);
/* Releases every record; head, tail and count become empty, failed stays. */
void ovra_free_func_params(ParamList* list);

/* Returns 1 when an argument of at least 2 bytes matches one of the compiled
 * patterns of the list starting at `first` (anchored at the argument's start),
 * else 0. A pattern marked for logging switches the logger log mode on. */
int ovra_fast_bad_syscall_detection_files(const void* ignored, const RcePattern* first);
/* Returns 1 when the domain of an argument longer than 4 bytes is a key of
 * `domains` (compared in lower case), else 0. */
int ovra_fast_bad_syscall_detection_by_map_domain(const void* ignored, StrMap* domains);
/* Returns 1 when an argument longer than 4 bytes ends in an entry of `set`. */
int ovra_fast_bad_syscall_detection_by_map_reverse(const RevOrderedSet* set);
/* Writes the host name of a URL-like text into out (size bytes, always
 * NUL-terminated when size > 0; nothing is written when size is 0): after
 * the first "://", without a user part before "@", without a leading "www."
 * (any case), up to the first ":", "/", "?" or "#", in lower case. A text
 * without "://" gives what comes before its first ":", "/", "?" or "#". */
void ovra_extract_domain_name(const char* text, char* out, size_t size);

/* ==== request context ==== */

/*
 * Context the host attaches to its reports, process-wide, one thread at a
 * time:
 * - the server-variable list: the environment entries ("NAME=value", each cut
 *   to OVRA_PARAM_MAX_LEN bytes) whose name is one of 21 fixed server
 *   variables, taken from the environment or from "/proc/self/environ";
 * - the prepared buffer: OVRA_PREPARED_SLOTS text slots of
 *   OVRA_PREPARED_SLOT_SIZE bytes; the first ones (at most
 *   OVRA_PREPARED_REQ_SLOTS) hold request data and are fixed, the others hold
 *   the data of the current call and are rolled back per call. Texts handed
 *   out point into the buffer and change with the next clear or add.
 */
#define OVRA_PREPARED_SLOTS 100
#define OVRA_PREPARED_REQ_SLOTS 80
#define OVRA_PREPARED_SLOT_SIZE 4096

/* Rebuilds the server-variable list from the environment block, or, without
 * one, from "/proc/self/environ" (an unreadable file leaves it empty). */
void ovra_init_global_server(void);
/* Empties the server-variable list. The two are the same. */
void ovra_init_global_server_no_env(void);
void ovra_clean_global_server(void);
/* Adds the entry (length bytes) when its name is a server variable. */
void ovra_init_global_server_cb(const char* entry, size_t length);
/* Adds text (length bytes, negative counts as 0) unconditionally. */
void ovra_add_value_to_global_server(const char* text, int length);
/* Returns the server-variable list (never NULL). Valid until the next rebuild. */
const ParamList* ovra_get_global_server(void);
/* Returns 1 when the name of an entry (up to its first "=" within length, else
 * the whole length) is a server variable, else 0 (also for NULL). */
int ovra_need_save_env_variable(const char* entry, size_t length);
/* Returns the library's own copy of the name when the first length bytes of
 * name are exactly a server variable, else NULL. */
const char* ovra_env_filter_check(const char* name, size_t length);

/* Zeroes every slot; count and fixed mark become 0. */
void ovra_clear_prepared_buffer(void);
/* Copies at most 4095 bytes of text into the next slot. Returns 1, 0 for NULL,
 * or -1 when OVRA_PREPARED_REQ_SLOTS slots are in use. */
int ovra_add_prepared_buffer_req_data(const char* text);
/* Makes the current count the fixed mark and returns it. */
int ovra_fix_prepared_buffer(void);
/* As ovra_add_prepared_buffer_req_data() with a limit of OVRA_PREPARED_SLOTS. */
int ovra_add_prepared_buffer_dyn_data(const char* text);
/* Rolls back to the fixed mark and returns the count. */
int ovra_restore_buffer_for_dynamic(void);
/* Returns the fixed mark (non-zero when fixed with request data). */
int ovra_is_prepared_buffer_fixed(void);
/* Returns the number of slots in use. */
int ovra_prepared_buffer_length(void);
/* Returns the text of a slot in use, or NULL. */
const char* ovra_prepared_buffer_get(int index);
/* Returns 1 when a common verdict (recognizer 4) of a rule id in 80000..119999
 * was raised by a call that only reads a file: file_get_contents, or fopen
 * with a mode argument "r" or "rX" (any case, X not "+"); else 0. */
int ovra_check_open_read(const char* func, char ignored, int recognizer, int rule_id);

/* ==== diagnostics and counters ==== */

/*
 * Debug log: every call opens "<base>.<pid>" (created with mode 0600, never
 * through a symbolic link), appends with one write and closes it; a file that
 * cannot be opened drops the message. Line ends inside a message are written
 * as "\n" (backslash, n) so that a message never starts another line.
 * Counters: per-rule elapsed nanoseconds in fixed tables, two running totals,
 * request and connection counts. Counting happens only while both active
 * flags are set; while inactive no call reads the clock. A start time of 0
 * means "no start was taken" and books nothing. Process-wide, one thread at
 * a time, no allocation.
 */
#ifdef __GNUC__
#define OVRA_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define OVRA_PRINTF_LIKE(f, a)
#endif

#define OVRA_COUNTER_SLOTS 1024

/* Mode 1: "[sec.msec] message\n"; mode 2: "[sec.msec] message"; mode 0: the
 * message alone; any other mode: the message and "\n". The message is cut at
 * 16000 bytes. Returns 0. */
int ovra_write_debug_log(const char* base, int mode, const char* format, ...)
    OVRA_PRINTF_LIKE(3, 4);
/* Writes one line "FUNC PARAMS <func>:" with every value followed by ",";
 * nothing without a base path or a list (or, for _new, without values). */
void ovra_print_params(const ParamList* list, const char* func, const char* base);
void ovra_print_params_new(const char* func, const char* base);

/* The logger log mode (ovra_reset_logger_rce() in ovra.h): the pattern test
 * sets it; ovra_is_rce_logger_log_mode() returns 1 while it is set. */
void ovra_set_logger_rce(void);
int ovra_is_rce_logger_log_mode(void);

/* Print the loaded image's function dictionary and enabled rule groups on
 * standard output; nothing without an image. */
void ovra_print_func_dict_letter(void);
void ovra_print_func_dict(void);
void ovra_print_groups_dict(void);

/* Returns the bytes 1, 0, a, b, lowest first, as one value. */
uint32_t ovra_make_anyop_old(unsigned char a, unsigned char b);
/* Returns 1 when no function dictionary is loaded or "eval" is hooked. */
int ovra_is_eval_in_func_list(void);

/* Returns nanoseconds of the monotonic clock (CLOCK_MONOTONIC), from an
 * arbitrary start. Despite its name it never reads the processor's time-stamp
 * counter: the values are comparable across cores and do not drift with the
 * clock frequency. */
uint64_t ovra_rdtsc(void);

typedef struct CounterEntry {
  uint32_t id;    /* 0: free slot */
  uint64_t total; /* accumulated nanoseconds */
} CounterEntry;

void ovra_counter_saver_set_active(int a, int b);
int ovra_counter_saver_is_active(void);
/* While active: zeroes both tables and both totals. */
void ovra_counter_saver_reset(void);
/* While active stores the current time into *start; else leaves it. */
void ovra_counter_saver_savetimer(uint64_t* start);
/* Stores the current time into *start, active or not. */
void ovra_counter_saver_savetimer_alltime(uint64_t* start);
/* Returns nanoseconds since start; 0 for a start of 0 or in the future. */
uint64_t ovra_counter_saver_get_differ(uint64_t start);
/* Books now - start for id (not 0). Returns 1 (also while inactive, for id 0
 * and for a start of 0, which book nothing), 0 when OVRA_COUNTER_SLOTS ids are
 * held. The dbg form works on the second table. */
int ovra_counter_saver_add_rule(uint32_t id, uint64_t start);
int ovra_dbgcounter_saver_add_rule(uint32_t id, uint64_t start);
/* While active: add now - *mark to the database / script total and set *mark
 * to now (a mark of 0 only sets it). */
void ovra_counter_saver_add_pd(uint64_t* mark);
void ovra_counter_saver_add_script(uint64_t* mark);
/* Returns the home slot (0..1023) of an id. */
uint32_t ovra_counter_saver_hash_long(uint32_t id);
/* Returns the entry at *cursor in first-recorded order and advances it; NULL
 * at the end, while inactive or for a NULL cursor. */
const CounterEntry* ovra_counter_saver_iterate(int* cursor);
const CounterEntry* ovra_dbgcounter_saver_iterate(int* cursor);
/* Returns the entry at a position of the order, or NULL. */
const CounterEntry* ovra_counter_saver_index(int position);
const CounterEntry* ovra_dbgcounter_saver_index(int position);
int ovra_counter_saver_get_items(void);
int ovra_dbgcounter_saver_get_items(void);
uint64_t ovra_counter_saver_global_counter_get(void);
uint64_t ovra_counter_saver_global_counter_in_pd_get(void);

void ovra_packets_stats_rinit(void);
void ovra_packets_stats_new_sent(void);
uint64_t ovra_packets_stats_get_rinit_cnt(void);
/* 0: packets of the current request; 1: packets in total; others 0. */
uint64_t ovra_packets_stats_by_id(int index);
void ovra_connections_stats_new_conn(void);
void ovra_connections_stats_reset(void);
uint64_t ovra_connections_stats_get_total(void);

/* Stored expressions are answered by Hyperscan where it is exact; the others
 * run under PCRE with bounded effort (a match limit that grows with the
 * subject, a recursion or JIT stack limit). A PCRE run that hits a limit
 * counts as a match (the rule fires: fail closed). Returns the number of such
 * runs in this process. */
uint64_t ovra_expr_limit_errors(void);
/* Returns the number of stored expressions refused (never run) because their
 * compiled block failed validation, counted once per block and load. */
uint64_t ovra_expr_invalid_blocks(void);

/* ==== checks and verdicts ==== */

/* Stored records of the image, passed by pointer only. */
typedef struct Rule Rule;
typedef struct RuleGroup RuleGroup;
typedef struct FpIndex FpIndex;

/* The recognizers: the first matching Rule, or NULL. */
Rule* ovra_default_recognizer(const char* function_name, char* subject, uint64_t subject_len,
                              int min_level, int app_id, int group_id);
Rule* ovra_script_default_recognizer(const char* function_name, char* subject,
                                     uint64_t subject_len);
Rule* ovra_default_recognizer_rinit(int min_level, int app_id, int64_t group_id,
                                    const char* script_path);
/* One rule against one call: 1 match, 0 no match (also for a NULL rule). */
int ovra_default_recognizer_rule_match(Rule* rule, char* subject, uint64_t subject_len,
                                       const char* function_name);
/* 1 when the group takes part: group_id names it, or it is enabled and app_id
 * is 0 or its application id. 0 for NULL. */
int ovra_is_group_enabled(const RuleGroup* group, int app_id, uint64_t group_id);
/* Always 0. */
int ovra_get_app_id(void);

/* Prechecks: 1 passes, 0 fails; a condition the rule does not declare passes.
 * They read the arguments of the current call and the current script. */
int ovra_precheck_function_name(const Rule* rule, const char* function_name);
int ovra_precheck_params_ext(const Rule* rule);
int ovra_precheck_script_ext(const Rule* rule);
/* `condition` is the rule's check_buf (a RuleRe). */
int ovra_precheck_params(int target, const void* condition);
/* `condition` is file_op_name (index 0) or file_op_content (index 1). */
int ovra_precheck_param_fop(const void* condition, int index);
/* 1 when the rule has no suspicious-files list, or when an argument longer
 * than 4 bytes ends with an entry of it as whole path components
 * ("mini.php" holds "/x/mini.php" and "mini.php", never "/x/gallery-mini.php"). */
int ovra_precheck_susp_file_list(const Rule* rule);
/* 1 when an argument is an excluded path; 0 while no exclude list is loaded. */
int ovra_check_exclude_list(void);
/* 1 when an argument names a file marked as dangerous in the malware
 * directory; the _rinit form tests the script itself. */
int ovra_precheck_params_for_inclusion(void);
int ovra_precheck_params_for_inclusion_rinit(const char* path);
/* 1 when the rules whitelist exempts the rule id for the current script. */
int ovra_is_file_white_listed(int rule_id);

/* False positives. A record whose pattern begins with "A" matches only an
 * empty, present subject, and only with allow_empty. */
int ovra_fp_rules_match(const Rule* first, const char* subject, uint64_t length, int allow_empty);
int ovra_check_fp(const char* subject, uint64_t length, int use_catch_all);
int ovra_check_fp_inner(const char* subject, uint64_t length, int use_catch_all,
                        const FpIndex* index);

/* Target tests over the exclude-files set. A set entry counts only as whole
 * trailing path components: "wp-config.php" covers "/site/wp-config.php",
 * never "/site/evilwp-config.php". */
int ovra_target_detection_by_map_reverse(const char* path, const RevOrderedSet* set);
int ovra_target_fpa_positive(const Rule* rule, const char* path);
int ovra_target_before_execution_negative(const Rule* rule, const char* path);
/* (Spelled so in the interface: "positive".) */
int ovra_target_fpa_postivie_detection_by_map_reverse(void);
int ovra_target_wp_core_check_fopen(const char* function_name);
int ovra_target_wp_core_protect(const Rule* rule, const char* function_name);

/* 1 when the call sends mail: "mail", or a socket opened towards port 25, 587
 * or 465 (fsockopen, pfsockopen, stream_socket_client, socket_connect). */
int ovra_check_mail_heuristic(const char* function_name);
/* 1 when the file is missing or empty (or path is NULL or ""), 0 when it has
 * content. A relative path is resolved against the current script's
 * directory. */
int ovra_check_null_file_size(const char* path);
/* 1 when the malware directory (descriptor dir_fd) holds a marker for the
 * absolute path: a file named by the lower-case hex SHA-256 of "/" tenant path
 * or of the path itself. */
int ovra_danger_marker_present(int dir_fd, const char* tenant, const char* path);
/* 1 when the file, or the target of a symbolic link at its place, is marked;
 * a relative path is resolved lexically against the directory of base. */
int ovra_check_if_file_marked_as_danger(const char* path, const char* base, int dir_fd,
                                        const char* tenant);

/* ==== multi-pattern database ==== */

/*
 * Database mode: instead of an image, a worker maps a precompiled multi-pattern
 * database ".rules.v2" (made by the make-database program) read-only and uses
 * it in place. Of the two installed files, <options dir>sigs/PA_RULES_VERSION/
 * .rules.v2 and <options dir>.rules.v2, the newer by modification time is
 * chosen (a tie goes to the first). ovra_make_global_copy() tries it before any
 * image; a file that is refused leaves image mode in force, and
 * ovra_pd_database_status() tells why. A rule set reference is valid while the
 * database that handed it out stays mapped; every function that takes one
 * checks it against the current mapping and treats any other value as NULL.
 * Names and descriptions point into the mapping. One thread at a time.
 */

/* Status of the last ovra_pd_database_init(). */
#define OVRA_DB_OK 0               /* mapped and checked: database mode */
#define OVRA_DB_NOT_FOUND 1        /* neither file exists */
#define OVRA_DB_PLATFORM 2         /* this CPU cannot run the databases */
#define OVRA_DB_CANNOT_OPEN 3      /* open, status, mapping failed, or the file changed size */
#define OVRA_DB_BAD_HEADER 4       /* short file, magic or format version */
#define OVRA_DB_BAD_WORDS 5        /* bit-set word count not within 1..64 */
#define OVRA_DB_BAD_REFERENCE 6    /* a reference outside the file or misaligned */
#define OVRA_DB_BAD_LIST 7         /* a list that does not end inside the file */
#define OVRA_DB_BAD_TEXT 8         /* a text without its NUL inside the file or too long */
#define OVRA_DB_BAD_RULE_SET 9
#define OVRA_DB_BAD_RULE 10
#define OVRA_DB_BAD_SUPPRESSION 11
#define OVRA_DB_BAD_CONFIRM 12     /* confirmation entry, or the table too long */
#define OVRA_DB_BAD_BIT 13         /* a bit number not below 64 x W */
#define OVRA_DB_BAD_EXPRESSION 14  /* a PCRE block that would need re-binding or does not fit */
#define OVRA_DB_BAD_HS_DATABASE 15 /* not a Hyperscan database in memory form */
#define OVRA_DB_HS_VERSION 16      /* made by another Hyperscan version */
#define OVRA_DB_NO_SCRATCH 17      /* scratch refused (for example another platform) */
/* A database made for an image (make-database on the image's sources): the
 * image is loaded and decides every verdict; the database only tells the check
 * chain which of the image's rules can match a call. Its statuses: */
#define OVRA_DB_BOUND 18           /* bound to the loaded image and in use */
#define OVRA_DB_OTHER_IMAGE 19     /* made for another image (signature, length or CRC differ): not used */
#define OVRA_DB_STALE 20           /* made for another image and older than the loaded one: not used */
#define OVRA_DB_NO_IMAGE 21        /* no image is loaded that it could serve: not used */

/* Returns the OVRA_DB_ status of the last ovra_pd_database_init(). */
int32_t ovra_pd_database_status(void);
/* Predicates of a rule set (0 for NULL or an unknown reference): it needs the
 * call's arguments ("requirde" is the interface's spelling); it is a
 * write-log function; it is a database function. */
int ovra_pd_database_is_args_requirde(const OvraDbRuleSet* set);
int ovra_pd_database_is_write_log(const OvraDbRuleSet* set);
int ovra_pd_database_is_db_func(const OvraDbRuleSet* set);
/* Visits the file-open rule set, then every function rule set, each with
 * (function name, NULL, 1 when the function has a letter, the write-log flag,
 * the rule set). Returns 0 when no database is mapped, else 1.
 * ovra_func_foreach() offers its visitor here first. */
int ovra_pd_database_func_foreach(OvraFuncVisitor visitor);

/* The request-start check of the database: returns 0 when no database is
 * mapped, else 1 (found or not); a fired rule fills `result`, which is not
 * cleared here. */
int ovra_pd_database_check_rinit(CheckResult* result, int min_level, int group_id, const char* subject,
                                 uint64_t length);

/* Replaces the path of the signature-directory database and/or of the main
 * database; NULL keeps that path. The text is not copied and must stay valid. */
void ovra_pd_set_v2_database_paths(const char* sig_path, const char* main_path);
/* Chooses, maps and checks a database, releasing one mapped earlier. Returns 1
 * when a database is mapped, else 0 (status in ovra_pd_database_status()). */
int ovra_pd_database_init(void);
/* Unmaps the database and frees its scratch. Harmless when none is mapped. */
void ovra_pd_database_deinit(void);
/* Returns the address of a file offset in the mapping, or NULL for the none
 * offsets 0 and 0xFFFFFFFFFFFFFFFF, an offset past the file, or no mapping. */
const void* ovra_pd_database_ptr(uint64_t offset);

/* The exclude list "pd-combined-compiled": one compiled expression applied to
 * call arguments by the exclude-list precheck in both modes. */

/* 0 switches the exclude-list precheck off; initially 1. */
void ovra_set_exclude_list_opt(int32_t value);
int32_t ovra_get_exclude_list_opt(void);
/* Loads the exclude list when the file is newer than the content loaded last
 * (seconds, then nanoseconds); `root` (NULL means "/") is recorded. A file
 * that cannot be read or is not a compiled expression leaves no content. */
void ovra_load_exclude_list(const char* root);
/* Frees the content; an unchanged file is not loaded again afterwards. */
void ovra_free_exclude_list(void);
/* Returns 1 when time a is later than time b, -1 when earlier, 0 when equal.
 * No queue is involved: it compares two modification times. */
int ovra_compare_timespec_queue(int64_t a_sec, int64_t a_nsec, int64_t b_sec, int64_t b_nsec);

#ifdef __cplusplus
}
#endif

#endif /* OVRA_EXT_H */
