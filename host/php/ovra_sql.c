/*
 * Database writes of the ovra extension: the handlers of the PHP functions
 * that send SQL are wrapped (those of PDO and mysqli that are loaded); a
 * statement that the library's SQL classifier calls a write and that carries
 * a marker (by default "eval(", "<script", runs of "\x" escapes, ...; a
 * markers file may replace them), in its text or in a value bound to it, is
 * reported with one line in the PHP error log. Writes of the library's own
 * option rows are not reported. The statement runs either way: this is a
 * report, not a check.
 *
 * Direct statements are judged when they are sent: PDO::exec, PDO::query,
 * mysqli_query, mysqli_real_query, mysqli_multi_query (each statement of the
 * text), mysqli_execute_query (text and values), in both the procedural and
 * the object form. Prepared statements are judged at execute: the text given
 * at prepare (PDO::prepare, mysqli_prepare, mysqli_stmt_prepare, new
 * mysqli_stmt($link, $sql)) is kept with the statement object, so are the
 * values bound to it (PDOStatement::bindValue / bindParam,
 * mysqli_stmt_bind_param; by reference where PHP binds by reference, so the
 * value at execute counts), and PDOStatement::execute / mysqli_stmt_execute
 * look at the text, the bound values and the values passed to execute. One
 * execute gives at most one line, and the same marked content written twice
 * in one request (a post and its revision) one line in all.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_smart_str.h"

#include <ovra.h>

#include "php_ovra.h"

typedef enum {
  K_TEXT,         /* the SQL text is sent now */
  K_MULTI,        /* several statements separated by ';' are sent now */
  K_TEXT_VALUES,  /* text and an array of values are sent now */
  K_PREPARE_RET,  /* prepare: the statement is the return value */
  K_PREPARE_STMT, /* prepare into an existing statement (stmt_arg, 0: $this) */
  K_BIND_ONE,     /* one value: key arg bind_from - 1, value arg bind_from */
  K_BIND_ALL,     /* every argument from bind_from on, by position */
  K_EXECUTE,      /* execute a prepared statement; values_arg: array or 0 */
} hook_kind;

typedef struct {
  const char* class_name; /* lower case; NULL for a function */
  const char* name;       /* lower case, as the function table keys it */
  const char* what;       /* as the report shows it */
  hook_kind kind;
  int sql_arg;    /* 1-based argument holding the SQL text */
  int stmt_arg;   /* 1-based argument holding the statement; 0: $this */
  int values_arg; /* 1-based argument holding an array of values; 0: none */
  int bind_from;  /* 1-based first bound-value argument */
  zend_function* function;
  zif_handler original;
} sql_hook;

static sql_hook hooks[] = {
    {"pdo", "exec", "PDO::exec()", K_TEXT, 1, 0, 0, 0, NULL, NULL},
    {"pdo", "query", "PDO::query()", K_TEXT, 1, 0, 0, 0, NULL, NULL},
    {"pdo", "prepare", "PDO::prepare()", K_PREPARE_RET, 1, 0, 0, 0, NULL, NULL},
    {"pdostatement", "bindvalue", "PDOStatement::bindValue()", K_BIND_ONE, 0, 0, 0, 2, NULL, NULL},
    {"pdostatement", "bindparam", "PDOStatement::bindParam()", K_BIND_ONE, 0, 0, 0, 2, NULL, NULL},
    {"pdostatement", "execute", "PDOStatement::execute()", K_EXECUTE, 0, 0, 1, 0, NULL, NULL},
    {NULL, "mysqli_query", "mysqli_query()", K_TEXT, 2, 0, 0, 0, NULL, NULL},
    {NULL, "mysqli_real_query", "mysqli_real_query()", K_TEXT, 2, 0, 0, 0, NULL, NULL},
    {NULL, "mysqli_multi_query", "mysqli_multi_query()", K_MULTI, 2, 0, 0, 0, NULL, NULL},
    {NULL, "mysqli_execute_query", "mysqli_execute_query()", K_TEXT_VALUES, 2, 0, 3, 0, NULL, NULL},
    {NULL, "mysqli_prepare", "mysqli_prepare()", K_PREPARE_RET, 2, 0, 0, 0, NULL, NULL},
    {NULL, "mysqli_stmt_prepare", "mysqli_stmt_prepare()", K_PREPARE_STMT, 2, 1, 0, 0, NULL, NULL},
    {NULL, "mysqli_stmt_bind_param", "mysqli_stmt_bind_param()", K_BIND_ALL, 0, 1, 0, 3, NULL, NULL},
    {NULL, "mysqli_stmt_execute", "mysqli_stmt_execute()", K_EXECUTE, 0, 1, 2, 0, NULL, NULL},
    {NULL, "mysqli_execute", "mysqli_execute()", K_EXECUTE, 0, 1, 2, 0, NULL, NULL},
    {"mysqli", "query", "mysqli::query()", K_TEXT, 1, 0, 0, 0, NULL, NULL},
    {"mysqli", "real_query", "mysqli::real_query()", K_TEXT, 1, 0, 0, 0, NULL, NULL},
    {"mysqli", "multi_query", "mysqli::multi_query()", K_MULTI, 1, 0, 0, 0, NULL, NULL},
    {"mysqli", "execute_query", "mysqli::execute_query()", K_TEXT_VALUES, 1, 0, 2, 0, NULL, NULL},
    {"mysqli", "prepare", "mysqli::prepare()", K_PREPARE_RET, 1, 0, 0, 0, NULL, NULL},
    {"mysqli_stmt", "__construct", "mysqli_stmt::__construct()", K_PREPARE_STMT, 2, 0, 0, 0, NULL, NULL},
    {"mysqli_stmt", "prepare", "mysqli_stmt::prepare()", K_PREPARE_STMT, 1, 0, 0, 0, NULL, NULL},
    {"mysqli_stmt", "bind_param", "mysqli_stmt::bind_param()", K_BIND_ALL, 0, 0, 0, 2, NULL, NULL},
    {"mysqli_stmt", "execute", "mysqli_stmt::execute()", K_EXECUTE, 0, 0, 1, 0, NULL, NULL},
};
#define SQL_HOOKS (sizeof hooks / sizeof hooks[0])

static int markers_started;

/* ---- prepared statements ------------------------------------------------ */

/* What is known of one statement object: the text it was prepared with and
 * the values bound to it. Keyed by the object's handle; the object pointer
 * guards against a handle that a later object reuses. Emptied at request end. */
typedef struct {
  zend_object* object;
  zend_string* sql; /* NULL when prepared out of sight */
  HashTable bound;  /* key (position or name) -> value (a reference stays one) */
} stmt_record;

static HashTable* statements;

/* The marked contents reported in this request: an application that writes
 * the same content twice (WordPress: a post, then its first revision) gives
 * one line. The key is the marked text from the marker on, up to the first
 * quote or backslash and at most 64 bytes, so the two statements' own SQL
 * around the value does not matter. Emptied at request end. */
static HashTable* reported;

/* 1 when the content at text[position] was reported before in this request;
 * else remembers it and answers 0. */
static int seen_before(const char* text, size_t length, size_t position) {
  size_t n = 0;
  while (position + n < length && n < 64) {
    const char c = text[position + n];
    if (c == '\'' || c == '"' || c == '\\' || c == '\0') break;
    n++;
  }
  if (reported == NULL) {
    ALLOC_HASHTABLE(reported);
    zend_hash_init(reported, 8, NULL, NULL, 0);
  }
  if (zend_hash_str_exists(reported, text + position, n)) return 1;
  zend_hash_str_add_empty_element(reported, text + position, n);
  return 0;
}

static void stmt_record_free(zval* z) {
  stmt_record* r = Z_PTR_P(z);
  if (r->sql != NULL) zend_string_release(r->sql);
  zend_hash_destroy(&r->bound);
  efree(r);
}

static stmt_record* stmt_find(zend_object* obj, int create) {
  if (obj == NULL) return NULL;
  if (statements == NULL) {
    if (!create) return NULL;
    ALLOC_HASHTABLE(statements);
    zend_hash_init(statements, 8, NULL, stmt_record_free, 0);
  }
  stmt_record* r = zend_hash_index_find_ptr(statements, obj->handle);
  if (r != NULL && r->object == obj) return r;
  if (!create) return NULL;
  r = emalloc(sizeof *r);
  r->object = obj;
  r->sql = NULL;
  zend_hash_init(&r->bound, 4, NULL, ZVAL_PTR_DTOR, 0);
  zend_hash_index_update_ptr(statements, obj->handle, r);
  return r;
}

/* ---- the report --------------------------------------------------------- */

/* The marker as the report shows it: printable ASCII, others as '?'. */
static void printable(const char* text, size_t length, char* out, size_t size) {
  size_t n = length < size - 1 ? length : size - 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)text[i];
    out[i] = c >= 0x20 && c < 0x7f ? (char)c : '?';
  }
  out[n] = '\0';
}

/* A write statement text, not one of the library's own option rows. */
static int is_reported_write(const char* sql, size_t length) {
  return ovra_sql_is_write(sql, length) && !ovra_sql_is_owned_option_write(sql, length);
}

/* Writes the line; `where` is "" for the text, else " of parameter ...". */
static void report(const sql_hook* h, const char* text, size_t length, const MarkerMatch* m,
                   const char* where) {
  if (seen_before(text, length, m->position)) return;
  char marker[65];
  printable(text + m->position, m->length, marker, sizeof marker);
  zend_string* file = zend_get_executed_filename_ex();
  smart_str line = {0};
  smart_str_append_printf(&line, "ovra: database write carrying a marker by %s in ", h->what);
  ovra_log_escape(&line, file != NULL ? ZSTR_VAL(file) : "-", 0);
  smart_str_append_printf(&line, ": \"%s\" at byte %zu%s", marker, m->position, where);
  smart_str_0(&line);
  php_log_err(ZSTR_VAL(line.s));
  smart_str_free(&line);
}

/* Looks for a marker in a value bound to a write; 1 when one was reported. */
static int check_value(const sql_hook* h, zval* value, const char* name, zend_ulong index) {
  ZVAL_DEREF(value);
  if (Z_TYPE_P(value) != IS_STRING) return 0;
  MarkerMatch m;
  if (!ovra_sql_find_marker(Z_STRVAL_P(value), Z_STRLEN_P(value), &m)) return 0;
  char where[96];
  if (name != NULL) {
    char shown[65];
    printable(name, strlen(name), shown, sizeof shown);
    snprintf(where, sizeof where, " of parameter %s", shown);
  } else {
    snprintf(where, sizeof where, " of parameter %lu", (unsigned long)index);
  }
  report(h, Z_STRVAL_P(value), Z_STRLEN_P(value), &m, where);
  return 1;
}

/* Every value of a table (bound values, or the array given to execute). */
static int check_values(const sql_hook* h, HashTable* values, int one_based) {
  zend_string* key;
  zend_ulong index;
  zval* value;
  ZEND_HASH_FOREACH_KEY_VAL(values, index, key, value) {
    if (check_value(h, value, key != NULL ? ZSTR_VAL(key) : NULL, one_based ? index + 1 : index)) {
      return 1;
    }
  }
  ZEND_HASH_FOREACH_END();
  return 0;
}

/* A write text with a marker in the text itself: reported, 1. */
static int check_text(const sql_hook* h, const char* sql, size_t length) {
  MarkerMatch m;
  if (!ovra_sql_find_marker(sql, length, &m)) return 0;
  report(h, sql, length, &m, "");
  return 1;
}

/* mysqli_multi_query: each statement of the text on its own. Splits at ';'
 * outside quotes ('...', "...", `...`, backslash escapes) and comments. */
static void check_multi(const sql_hook* h, const char* sql, size_t length) {
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i <= length; i++) {
    const char c = i < length ? sql[i] : ';';
    if (quote != 0) {
      if (c == '\\' && quote != '`' && i + 1 < length) {
        i++;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '#' || (c == '-' && i + 1 < length && sql[i + 1] == '-')) {
      while (i < length && sql[i] != '\n') i++;
    } else if (c == '/' && i + 1 < length && sql[i + 1] == '*') {
      i += 2;
      while (i + 1 < length && !(sql[i] == '*' && sql[i + 1] == '/')) i++;
      i++;
    } else if (c == ';') {
      const char* piece = sql + start;
      const size_t n = i - start;
      start = i + 1;
      if (is_reported_write(piece, n)) {
        MarkerMatch m;
        if (ovra_sql_find_marker(piece, n, &m)) {
          m.position += (size_t)(piece - sql);
          report(h, sql, length, &m, "");
          return;
        }
      }
    }
  }
}

static zval* arg(zend_execute_data* execute_data, int n) {
  if (n < 1 || ZEND_CALL_NUM_ARGS(execute_data) < (uint32_t)n) return NULL;
  return ZEND_CALL_ARG(execute_data, n);
}

static zend_string* string_arg(zend_execute_data* execute_data, int n) {
  zval* z = arg(execute_data, n);
  if (z == NULL) return NULL;
  ZVAL_DEREF(z);
  return Z_TYPE_P(z) == IS_STRING ? Z_STR_P(z) : NULL;
}

static HashTable* array_arg(zend_execute_data* execute_data, int n) {
  zval* z = arg(execute_data, n);
  if (z == NULL) return NULL;
  ZVAL_DEREF(z);
  return Z_TYPE_P(z) == IS_ARRAY ? Z_ARRVAL_P(z) : NULL;
}

/* The statement object: argument stmt_arg, or $this. */
static zend_object* statement(const sql_hook* h, zend_execute_data* execute_data) {
  if (h->stmt_arg == 0) {
    return Z_TYPE(EX(This)) == IS_OBJECT ? Z_OBJ(EX(This)) : NULL;
  }
  zval* z = arg(execute_data, h->stmt_arg);
  if (z == NULL) return NULL;
  ZVAL_DEREF(z);
  return Z_TYPE_P(z) == IS_OBJECT ? Z_OBJ_P(z) : NULL;
}

static void keep_text(stmt_record* r, zend_string* sql) {
  if (r == NULL) return;
  if (r->sql != NULL) zend_string_release(r->sql);
  r->sql = sql != NULL ? zend_string_copy(sql) : NULL;
  zend_hash_clean(&r->bound);
}

/* Before the original handler runs. */
static void before(const sql_hook* h, zend_execute_data* execute_data) {
  zend_string* sql;
  switch (h->kind) {
    case K_TEXT:
      if ((sql = string_arg(execute_data, h->sql_arg)) != NULL &&
          is_reported_write(ZSTR_VAL(sql), ZSTR_LEN(sql))) {
        check_text(h, ZSTR_VAL(sql), ZSTR_LEN(sql));
      }
      break;
    case K_MULTI:
      if ((sql = string_arg(execute_data, h->sql_arg)) != NULL) {
        check_multi(h, ZSTR_VAL(sql), ZSTR_LEN(sql));
      }
      break;
    case K_TEXT_VALUES:
      if ((sql = string_arg(execute_data, h->sql_arg)) != NULL &&
          is_reported_write(ZSTR_VAL(sql), ZSTR_LEN(sql)) && !check_text(h, ZSTR_VAL(sql), ZSTR_LEN(sql))) {
        HashTable* values = array_arg(execute_data, h->values_arg);
        if (values != NULL) check_values(h, values, 1);
      }
      break;
    case K_PREPARE_STMT:
      keep_text(stmt_find(statement(h, execute_data), 1), string_arg(execute_data, h->sql_arg));
      break;
    case K_BIND_ONE: {
      stmt_record* r = stmt_find(statement(h, execute_data), 1);
      zval* key = arg(execute_data, h->bind_from - 1);
      zval* value = arg(execute_data, h->bind_from);
      if (r == NULL || key == NULL || value == NULL) break;
      zval copy;
      ZVAL_COPY(&copy, value); /* a reference stays one: bindParam binds the variable */
      ZVAL_DEREF(key);
      if (Z_TYPE_P(key) == IS_LONG) {
        zend_hash_index_update(&r->bound, (zend_ulong)Z_LVAL_P(key), &copy);
      } else if (Z_TYPE_P(key) == IS_STRING) {
        zend_hash_update(&r->bound, Z_STR_P(key), &copy);
      } else {
        zval_ptr_dtor(&copy);
      }
      break;
    }
    case K_BIND_ALL: {
      stmt_record* r = stmt_find(statement(h, execute_data), 1);
      if (r == NULL) break;
      zend_hash_clean(&r->bound);
      const uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
      for (uint32_t i = (uint32_t)h->bind_from; i <= argc; i++) {
        zval copy;
        ZVAL_COPY(&copy, ZEND_CALL_ARG(execute_data, i));
        zend_hash_index_update(&r->bound, i - (uint32_t)h->bind_from + 1, &copy);
      }
      break;
    }
    case K_EXECUTE: {
      stmt_record* r = stmt_find(statement(h, execute_data), 0);
      if (r == NULL || r->sql == NULL || !is_reported_write(ZSTR_VAL(r->sql), ZSTR_LEN(r->sql))) break;
      if (check_text(h, ZSTR_VAL(r->sql), ZSTR_LEN(r->sql))) break;
      HashTable* values = array_arg(execute_data, h->values_arg);
      /* Values passed to execute replace the bound ones for this run (PDO
       * numbers them from 0, mysqli by position). */
      if (values != NULL) {
        check_values(h, values, 1);
      } else {
        check_values(h, &r->bound, 0);
      }
      break;
    }
    case K_PREPARE_RET:
      break;
  }
}

/* After the original handler: a prepare's statement is its return value. */
static void after(const sql_hook* h, zend_execute_data* execute_data, zval* return_value) {
  if (h->kind != K_PREPARE_RET || Z_TYPE_P(return_value) != IS_OBJECT) return;
  keep_text(stmt_find(Z_OBJ_P(return_value), 1), string_arg(execute_data, h->sql_arg));
}

/* One wrapper for every hook: the running function tells which one. */
static ZEND_NAMED_FUNCTION(sql_wrapper) {
  const zend_function* fn = execute_data->func;
  for (size_t i = 0; i < SQL_HOOKS; i++) {
    sql_hook* h = &hooks[i];
    if (h->function != fn) continue;
    const int active = OVRA_G(enable) && markers_started;
    if (active) before(h, execute_data);
    h->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    if (active && !EG(exception)) after(h, execute_data, return_value);
    return;
  }
}

void ovra_sql_startup(void) {
  const char* path = OVRA_G(markers_file);
  ovra_db_markers_startup(path != NULL && path[0] != '\0' ? path : NULL);
  markers_started = 1;
}

static zend_function* find_function(const sql_hook* h) {
  HashTable* table = CG(function_table);
  if (h->class_name != NULL) {
    zend_class_entry* ce = zend_hash_str_find_ptr(CG(class_table), h->class_name, strlen(h->class_name));
    if (ce == NULL) return NULL;
    table = &ce->function_table;
  }
  return zend_hash_str_find_ptr(table, h->name, strlen(h->name));
}

void ovra_sql_hook(void) {
  for (size_t i = 0; i < SQL_HOOKS; i++) {
    zend_function* fn = find_function(&hooks[i]);
    if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION || hooks[i].function != NULL ||
        fn->internal_function.handler == sql_wrapper) {
      continue;
    }
    hooks[i].function = fn;
    hooks[i].original = fn->internal_function.handler;
    fn->internal_function.handler = sql_wrapper;
  }
}

void ovra_sql_request_start(void) {
  const char* path = OVRA_G(markers_file);
  if (markers_started && path != NULL && path[0] != '\0') ovra_db_markers_reload(path);
}

void ovra_sql_request_end(void) {
  if (reported != NULL) {
    zend_hash_destroy(reported);
    FREE_HASHTABLE(reported);
    reported = NULL;
  }
  if (statements == NULL) return;
  zend_hash_destroy(statements);
  FREE_HASHTABLE(statements);
  statements = NULL;
}

void ovra_sql_shutdown(void) {
  ovra_sql_request_end();
  for (size_t i = 0; i < SQL_HOOKS; i++) {
    if (hooks[i].function == NULL) continue;
    /* The class or function may be gone already (its module ended before
     * this one): then there is nothing to put back. */
    zend_function* fn = find_function(&hooks[i]);
    if (fn == hooks[i].function) fn->internal_function.handler = hooks[i].original;
    hooks[i].function = NULL;
  }
  if (markers_started) ovra_db_markers_shutdown();
  markers_started = 0;
}
