/*
 * Database writes of the ovra extension: PDO::exec and PDO::query get their
 * handlers wrapped (when PDO is loaded); a statement that the library's SQL
 * classifier calls a write and that carries a marker (by default "eval(",
 * "<script", runs of "\x" escapes, ...; a markers file may replace them) is
 * reported with one line in the PHP error log. Writes of the library's own
 * option rows are not reported. The statement runs either way: this is a
 * report, not a check.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"

#include <ovra.h>

#include "php_ovra.h"

typedef struct {
  const char* method; /* lower case, as the class's function table keys it */
  const char* what;   /* as the report shows it */
  zend_function* function;
  zif_handler original;
} sql_hook;

static ZEND_NAMED_FUNCTION(exec_wrapper);
static ZEND_NAMED_FUNCTION(query_wrapper);

static sql_hook hooks[] = {
    {"exec", "PDO::exec()", NULL, NULL},
    {"query", "PDO::query()", NULL, NULL},
};
static const zif_handler wrappers[] = {exec_wrapper, query_wrapper};
#define SQL_HOOKS (sizeof hooks / sizeof hooks[0])

static int markers_started;

/* The marker as the report shows it: printable ASCII, others as '?'. */
static void printable(const char* text, size_t length, char* out, size_t size) {
  size_t n = length < size - 1 ? length : size - 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)text[i];
    out[i] = c >= 0x20 && c < 0x7f ? (char)c : '?';
  }
  out[n] = '\0';
}

static void classify(const sql_hook* h, zend_execute_data* execute_data) {
  if (!OVRA_G(enable) || !markers_started || ZEND_CALL_NUM_ARGS(execute_data) < 1) return;
  zval* arg = ZEND_CALL_ARG(execute_data, 1);
  ZVAL_DEREF(arg);
  if (Z_TYPE_P(arg) != IS_STRING) return;
  const char* sql = Z_STRVAL_P(arg);
  size_t length = Z_STRLEN_P(arg);
  MarkerMatch m;
  if (!ovra_sql_is_write(sql, length) || ovra_sql_is_owned_option_write(sql, length) ||
      !ovra_sql_find_marker(sql, length, &m)) {
    return;
  }
  char marker[65];
  printable(sql + m.position, m.length, marker, sizeof marker);
  zend_string* file = zend_get_executed_filename_ex();
  char* line;
  spprintf(&line, 0, "ovra: database write carrying a marker by %s in %s: \"%s\" at byte %zu",
           h->what, file != NULL ? ZSTR_VAL(file) : "-", marker, m.position);
  php_log_err(line);
  efree(line);
}

static ZEND_NAMED_FUNCTION(exec_wrapper) {
  classify(&hooks[0], execute_data);
  hooks[0].original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(query_wrapper) {
  classify(&hooks[1], execute_data);
  hooks[1].original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void ovra_sql_startup(void) {
  const char* path = OVRA_G(markers_file);
  ovra_db_markers_startup(path != NULL && path[0] != '\0' ? path : NULL);
  markers_started = 1;
}

void ovra_sql_hook(void) {
  zend_class_entry* pdo = zend_hash_str_find_ptr(CG(class_table), "pdo", 3);
  if (pdo == NULL) return;
  for (size_t i = 0; i < SQL_HOOKS; i++) {
    zend_function* fn =
        zend_hash_str_find_ptr(&pdo->function_table, hooks[i].method, strlen(hooks[i].method));
    if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION || hooks[i].function != NULL) continue;
    hooks[i].function = fn;
    hooks[i].original = fn->internal_function.handler;
    fn->internal_function.handler = wrappers[i];
  }
}

void ovra_sql_request_start(void) {
  const char* path = OVRA_G(markers_file);
  if (markers_started && path != NULL && path[0] != '\0') ovra_db_markers_reload(path);
}

void ovra_sql_shutdown(void) {
  zend_class_entry* pdo = zend_hash_str_find_ptr(CG(class_table), "pdo", 3);
  for (size_t i = 0; i < SQL_HOOKS; i++) {
    if (hooks[i].function == NULL) continue;
    /* PDO may be gone already (loaded after this module): then so is the
     * function, and there is nothing to put back. */
    zend_function* fn = pdo != NULL ? zend_hash_str_find_ptr(&pdo->function_table, hooks[i].method,
                                                             strlen(hooks[i].method))
                                    : NULL;
    if (fn == hooks[i].function) fn->internal_function.handler = hooks[i].original;
    hooks[i].function = NULL;
  }
  if (markers_started) ovra_db_markers_shutdown();
  markers_started = 0;
}
