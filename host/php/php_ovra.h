/*
 * The ovra extension: the PHP host of libovra. The module part (ovra_module.c)
 * loads the rules once per process, reloads them when a new pair is installed
 * and keeps the request identity; the hooks part (ovra_hooks.c) wraps the
 * handlers of the PHP functions the rules name and the compile steps of eval
 * and include/require, hands each call to the library's checks and carries
 * out the verdict; the SQL part (ovra_sql.c) reports database writes that
 * carry a marker. One process serves one request at a time (non thread-safe
 * PHP only), as the library requires.
 */
#ifndef PHP_OVRA_H
#define PHP_OVRA_H

#include "php.h"
#include "zend_smart_str.h"

#include <ovra.h>

#define PHP_OVRA_VERSION "1.0.0"
#define PHP_OVRA_EXTNAME "ovra"

extern zend_module_entry ovra_module_entry;
#define phpext_ovra_ptr &ovra_module_entry

ZEND_BEGIN_MODULE_GLOBALS(ovra)
  bool enable;
  zend_long min_level;
  bool log;
  char* malware_dir;
  char* markers_file;
  char* log_file;
  bool syslog;
ZEND_END_MODULE_GLOBALS(ovra)

ZEND_EXTERN_MODULE_GLOBALS(ovra)
#define OVRA_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(ovra, v)

/* The exception a blocked call throws (OvraBlockedException, code: rule id). */
extern zend_class_entry* ovra_blocked_ce;

/* What a verdict did to the call. */
typedef enum { OVRA_RUN = 0, OVRA_BLOCKED = 1, OVRA_KILLED = 2 } ovra_outcome;

/* Exit status of a request ended by a kill verdict. */
#define OVRA_KILL_EXIT_STATUS 137

/* ---- ovra_hooks.c ---- */

/* Installs the compile hooks (eval, include/require); the function hooks come
 * from ovra_hooks_refresh(). */
void ovra_hooks_startup(void);
/* Restores the compile hooks and every wrapped handler. */
void ovra_hooks_shutdown(void);
/* Re-reads which functions the loaded rules name (ovra_func_foreach): those
 * named are wrapped (once) and active, every other wrapped one passes through. */
void ovra_hooks_refresh(void);
/* Acts on a request-start verdict: log it now, or remember a block or kill
 * for the moment the primary script is compiled. */
void ovra_request_verdict(const char* script);
/* At every request start: puts the include judge in front of the compile
 * steps of extensions started after this one (opcache), once. */
void ovra_hooks_request_start(void);
/* Forgets a remembered request verdict. */
void ovra_hooks_request_end(void);

/* ---- ovra_sql.c ---- */

/* Publishes the markers (the built-in set, or ovra.markers_file). */
void ovra_sql_startup(void);
/* Wraps the functions of PDO and mysqli that send SQL, those loaded. */
void ovra_sql_hook(void);
/* Rechecks the markers file (one stat when unchanged). */
void ovra_sql_request_start(void);
/* Forgets the prepared statements of the request. */
void ovra_sql_request_end(void);
/* Puts the handlers back and unpublishes the markers. */
void ovra_sql_shutdown(void);

/* ---- ovra_log.c ---- */

/* Writes the line of a verdict the extension acts on (its judged action,
 * OVRA_JUDGED_LOG, _BLOCK or _KILL; what: "system()", "include", ...;
 * request_start: the verdict of a request start) to the PHP error log and,
 * as set, to ovra.log_file and syslog. Every text is escaped: one verdict,
 * one line. */
void ovra_log_verdict(const OvraJudgement* j, const char* what, int request_start);
/* Appends `text` to `out` with control bytes escaped (\n, \r, \t, \xHH),
 * and with quote also '"' and '\\'. */
void ovra_log_escape(smart_str* out, const char* text, int quote);
/* Closes the log file and syslog. */
void ovra_log_shutdown(void);

/* ---- ovra_module.c ---- */

/* 1 while rules are loaded that the checks judge by. */
int ovra_rules_ready(void);
/* The tenant the rules were loaded for ("" for none). */
const char* ovra_module_tenant(void);

#endif /* PHP_OVRA_H */
