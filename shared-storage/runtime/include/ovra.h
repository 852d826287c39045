/*
 * ovra.h: the runtime library of the rule storage, for the PHP extension that
 * calls it in every worker process.
 *
 * Conventions
 * - Every function is plain C and carries the prefix ovra_. No C++ exception
 *   ever crosses this interface.
 * - Failure reporting by family: loading and reading functions return a small
 *   status code (0 success); predicates return 1 (passes) or 0 (fails); lookups
 *   return a pointer that is NULL when nothing was found. Apart from the
 *   diagnostic printers, nothing writes to stdout or stderr.
 * - Ownership: pointers returned into the loaded image stay valid until
 *   ovra_free_global_copy(); texts returned by the request-identity setters
 *   point into fixed process buffers and stay valid until the next setter call.
 *   Never free() a returned pointer unless its function says so.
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

#define OVRA_VERSION_MAJOR 1
#define OVRA_VERSION_MINOR 0
#define OVRA_VERSION_PATCH 0
#define OVRA_VERSION_STRING "1.0.0"

/* Returns the version of the loaded library, as OVRA_VERSION_STRING. */
const char* ovra_version(void);

/* ==== call trail and text, path and hash helpers ==== */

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
/* Counts one other operation (a call that is not recorded). */
void ovra_queue_buffer_anyop(void);
/* Upper-cases the newest letter (marks the call that caused a detection). */
void ovra_queue_buffer_uppercase_last(void);
/* Returns the NUL-terminated trail, or NULL before ovra_queue_buffer_init().
 * Points into the process buffer; valid until the next queue-buffer call. */
const char* ovra_queue_buffer_string(void);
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
 * not fit (the content of out is then unspecified). */
char* ovra_resolve_path(const char* path, char* out);
/* Resolves path lexically, a relative one against the base directory, into out
 * (size bytes, truncated and NUL-terminated). Returns out, or NULL on failure. */
char* ovra_realpath_local(const char* path, const char* base, char* out, size_t size);
/* ovra_realpath_local() followed by realpath(3): symbolic links resolved, the
 * file must exist. Returns 0 with the canonical path in out (size bytes,
 * truncated, NUL-terminated), or 1 on failure. */
int ovra_translate_to_real_path(const char* path, const char* base, char* out, size_t size);

/* SHA-256 as lower-case hexadecimal. */

/* Writes the 64 hex digits of the SHA-256 digest of len bytes, no NUL. */
void ovra_make_sha256_ex(const void* data, size_t len, char out[64]);
/* Writes the 64 hex digits of the digest of text (without its NUL) and a NUL
 * as the 65th byte. */
void ovra_get_sha256(const char* text, char out[65]);

/* ==== settings and request identity ==== */

/* ==== rules whitelist ==== */

/* ==== storage loading and global copy ==== */

/* ==== script rules ==== */

/* ==== database write markers and SQL classification ==== */

#ifdef __cplusplus
}
#endif

#endif /* OVRA_H */
