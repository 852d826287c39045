/*
 * The hooks of the ovra extension and what they do with a verdict.
 *
 * Functions: every internal function (or Class::method) that the loaded rules
 * name gets its handler replaced by one wrapper; the original handler and the
 * function's hook code live in a record that the function's reserved slot
 * points to, so the wrapper finds them without a lookup. A record stays once
 * made; a reload only switches it on or off.
 * Language constructs: eval goes through zend_compile_string, include and
 * require (and their _once forms) through zend_compile_file; the including
 * opcode tells the four apart.
 *
 * Each hooked call: the arguments go into the call store as strings (strings
 * as they are; numbers and booleans as PHP prints them; arrays, objects and
 * resources as the empty text, so no user code such as __toString runs), the
 * subject is the first argument (the code of eval, the resolved path of an
 * include), the call is recorded in the call trail with its hook letter
 * (upper-cased when the argument tests hit), then the check chain judges it.
 *
 * Verdicts: the action is the matched rule's (ovra_rule_action), made a block
 * when the verdict carries a block mode, and filtered by ovra_result_action.
 *   log    one line in the PHP error log; the call runs
 *   block  one line; the call does not run, OvraBlockedException is thrown
 *          (code: the rule id, message with the rule id and description)
 *   kill   one line; the request ends as exit() ends it (status 137)
 *   disabled, no_action: nothing
 * A log verdict (ovra.log, no rule matched) writes one line.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_compile.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"

#include <ovra.h>

#include "php_ovra.h"

/* A library with the multi-pattern database mode hands each function's rule
 * set to the enumeration's visitor; without it the last argument is 0. */
#ifdef OVRA_MODE_DATABASE
#define OVRA_DATABASE_MODE 1
typedef const OvraDbRuleSet* visitor_rule_set;
#else
#define OVRA_DATABASE_MODE 0
typedef int visitor_rule_set;
#endif

/* ---- hook records ----------------------------------------------------- */

typedef struct ovra_hook {
  char name[128];           /* the name the rules use, lower case */
  char what[136];           /* the name as messages show it: "system()" */
  char code[4];             /* hook code, NUL-terminated */
  int active;               /* named by the loaded rules */
  zif_handler original;     /* NULL for the language constructs */
  zend_function* function;  /* NULL for the language constructs */
#if OVRA_DATABASE_MODE
  const OvraDbRuleSet* rule_set; /* database mode: the function's rule set */
#endif
  struct ovra_hook* next;   /* every record made, for shutdown */
} ovra_hook;

enum { C_EVAL, C_INCLUDE, C_INCLUDE_ONCE, C_REQUIRE, C_REQUIRE_ONCE, C_COUNT };
static ovra_hook constructs[C_COUNT] = {
    {.name = "eval", .what = "eval"},
    {.name = "include", .what = "include"},
    {.name = "include_once", .what = "include_once"},
    {.name = "require", .what = "require"},
    {.name = "require_once", .what = "require_once"},
};

static ovra_hook* wrapped; /* list of function records */
static int reserved_slot = -1;

static zend_op_array* (*original_compile_file)(zend_file_handle*, int);
static zend_op_array* (*original_compile_string)(zend_string*, const char*,
                                                 zend_compile_position);

/* A request-start verdict waiting for the primary script. */
static int pending_action = -1;
static int32_t pending_rule;
static char pending_description[512];

/* ---- verdicts --------------------------------------------------------- */

static const char* text_or(const char* text, const char* fallback) {
  return text != NULL ? text : fallback;
}

static void log_line(const char* verb, const CheckResult* r, const char* what) {
  const char* script = ovra_get_cur_php_fname();
  const char* trail = ovra_queue_buffer_string();
  char* line;
  if (r->recognizer == OVRA_RECOGNIZER_LOG) {
    spprintf(&line, 0, "ovra: %s %s in %s [trail %s]", verb, what, script[0] ? script : "-",
             text_or(trail, ""));
  } else {
    spprintf(&line, 0, "ovra: %s %s by rule %d (%s) in %s: %s [trail %s]", verb, what,
             (int)r->rule_id, text_or(r->recognizer_name, "-"), script[0] ? script : "-",
             text_or(r->description, "-"), text_or(trail, ""));
  }
  php_log_err(line);
  efree(line);
}

/* The action to carry out for a verdict, an OVRA_ACTION_ code; -1 for none. */
static int verdict_action(const CheckResult* r) {
  if (r->detected != 1) return -1;
  if (r->recognizer == OVRA_RECOGNIZER_LOG) return OVRA_ACTION_LOG;
  int action = ovra_rule_action(r->rule_id);
  if (action < 0) action = OVRA_ACTION_LOG; /* a verdict of a rule not in the image */
  if (r->block_mode != OVRA_BLOCK_NONE &&
      (action == OVRA_ACTION_LOG || action == OVRA_ACTION_NO_ACTION)) {
    action = OVRA_ACTION_BLOCK;
  }
  return ovra_result_action(r, action);
}

static void end_request(void) {
  EG(exit_status) = OVRA_KILL_EXIT_STATUS;
  zend_throw_unwind_exit();
}

static void throw_blocked(int32_t rule_id, const char* what, const char* description) {
  zend_throw_exception_ex(ovra_blocked_ce, rule_id, "ovra: rule %d blocked %s: %s",
                          (int)rule_id, what, text_or(description, "-"));
}

/* Carries out a verdict on `what` ("system()", "include", ...). */
static ovra_outcome act(const CheckResult* r, const char* what) {
  switch (verdict_action(r)) {
    case OVRA_ACTION_LOG:
      log_line("logged", r, what);
      return OVRA_RUN;
    case OVRA_ACTION_BLOCK:
      log_line("blocked", r, what);
      throw_blocked(r->rule_id, what, r->description);
      return OVRA_BLOCKED;
    case OVRA_ACTION_KILL:
      log_line("killed the request at", r, what);
      end_request();
      return OVRA_KILLED;
    default:
      return OVRA_RUN;
  }
}

/* ---- judging one call ------------------------------------------------- */

/* Subjects up to this size are copied here; the chain may mark the copy. */
static char subject_buffer[65536];

/* One argument as text; `scratch` holds converted numbers. */
static const char* arg_text(zval* z, char scratch[64], size_t* len) {
  ZVAL_DEREF(z);
  switch (Z_TYPE_P(z)) {
    case IS_STRING:
      *len = Z_STRLEN_P(z);
      return Z_STRVAL_P(z);
    case IS_LONG:
      *len = (size_t)snprintf(scratch, 64, ZEND_LONG_FMT, Z_LVAL_P(z));
      return scratch;
    case IS_DOUBLE:
      *len = (size_t)snprintf(scratch, 64, "%.*G", (int)EG(precision), Z_DVAL_P(z));
      return scratch;
    case IS_TRUE:
      *len = 1;
      return "1";
    default:
      *len = 0;
      return "";
  }
}

/* Judges a call of `h` with `argc` arguments at `args` (the first is the
 * subject) and carries out the verdict. */
static ovra_outcome judge(ovra_hook* h, zval* args, uint32_t argc) {
  char first[64];
  char scratch[64];
  size_t subject_len = 0;
  const char* subject = argc > 0 ? arg_text(&args[0], first, &subject_len) : "";

  /* The executing script; its name is the token the script rules memo on. */
  zend_string* file = zend_get_executed_filename_ex();
  if (file != NULL) ovra_set_cur_php_fname(ZSTR_VAL(file), NULL, 0);

  ovra_free_func_params_new();
  if (argc > 0) ovra_add_func_param_new(subject, subject_len);
  for (uint32_t i = 1; i < argc && i < OVRA_PARAMS_NEW_SLOTS; i++) {
    size_t len;
    const char* text = arg_text(&args[i], scratch, &len);
    ovra_add_func_param_new(text, len);
  }

  char mark = h->code[0] != '\0' ? h->code[0] : '?';
  ovra_param_check(&mark, NULL, ovra_get_params_flags(h->code));
  ovra_queue_buffer_add(mark);

  /* The chain may mark the subject's first byte: it gets a copy, never the
   * PHP string (which may be interned or shared). */
  char* copy = subject_len < sizeof subject_buffer ? subject_buffer : emalloc(subject_len + 1);
  memcpy(copy, subject, subject_len);
  copy[subject_len] = '\0';
  CheckResult r;
#if OVRA_DATABASE_MODE
  if (ovra_get_database_version() == OVRA_MODE_DATABASE) {
    ovra_pd_database_check(&r, h->rule_set, copy, subject_len, OVRA_G(log) ? 1 : 0,
                           (int)OVRA_G(min_level), 0);
  } else
#endif
  ovra_check_chain(NULL, &r, OVRA_G(log) ? 1 : 0, h->name, copy, subject_len,
                   (int)OVRA_G(min_level), 0);
  if (copy != subject_buffer) efree(copy);
  return act(&r, h->what);
}

/* ---- function hooks --------------------------------------------------- */

static ZEND_NAMED_FUNCTION(ovra_wrapper) {
  zend_function* fn = EX(func);
  ovra_hook* h = reserved_slot >= 0 ? fn->internal_function.reserved[reserved_slot] : NULL;
  if (h == NULL) return; /* cannot happen: only hooked functions get here */
  if (h->active && ovra_rules_ready()) {
    uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
    if (judge(h, argc > 0 ? ZEND_CALL_ARG(execute_data, 1) : NULL, argc) != OVRA_RUN) {
      return;
    }
  }
  h->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* The internal function `name` ("func" or "class::method"), or NULL. */
static zend_function* find_function(const char* name) {
  const char* sep = strstr(name, "::");
  if (sep == NULL) return zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
  zend_class_entry* ce = zend_hash_str_find_ptr(CG(class_table), name, (size_t)(sep - name));
  if (ce == NULL) return NULL;
  return zend_hash_str_find_ptr(&ce->function_table, sep + 2, strlen(sep + 2));
}

static ovra_hook* construct_of(const char* name) {
  for (int i = 0; i < C_COUNT; i++) {
    if (strcmp(constructs[i].name, name) == 0) return &constructs[i];
  }
  return NULL;
}

static void visit(const char* name, const void* value, int in_checks, int in_writeloggers,
                  visitor_rule_set rule_set) {
  char lower[128];
  size_t n = name != NULL ? strlen(name) : 0;
  if (!in_checks || n == 0 || n >= sizeof lower) return;
  for (size_t i = 0; i <= n; i++) lower[i] = (char)tolower((unsigned char)name[i]);

  ovra_hook* h = construct_of(lower);
  if (h == NULL) {
    zend_function* fn = find_function(lower);
    if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION) return;
    h = fn->internal_function.reserved[reserved_slot];
    if (h == NULL) {
      h = pecalloc(1, sizeof *h, 1);
      memcpy(h->name, lower, n + 1);
      snprintf(h->what, sizeof h->what, "%s()", lower);
      h->function = fn;
      h->original = fn->internal_function.handler;
      h->next = wrapped;
      wrapped = h;
      fn->internal_function.reserved[reserved_slot] = h;
      fn->internal_function.handler = ovra_wrapper;
    }
  }
  memset(h->code, 0, sizeof h->code);
#if OVRA_DATABASE_MODE
  h->rule_set = rule_set;
  if (value == NULL && rule_set != NULL) ovra_pd_database_make_info(rule_set, h->code);
#else
  (void)rule_set;
#endif
  if (value != NULL && ovra_get_database_version() == OVRA_MODE_IMAGE) memcpy(h->code, value, 3);
  h->active = 1;
}

void ovra_hooks_refresh(void) {
  for (int i = 0; i < C_COUNT; i++) constructs[i].active = 0;
  for (ovra_hook* h = wrapped; h != NULL; h = h->next) h->active = 0;
  if (reserved_slot < 0 || !ovra_rules_ready()) return;
  ovra_func_foreach(visit);
}

/* ---- language constructs ---------------------------------------------- */

static zend_op_array* ovra_compile_string(zend_string* source, const char* filename,
                                          zend_compile_position position) {
  ovra_hook* h = &constructs[C_EVAL];
  if (h->active && ovra_rules_ready()) {
    zval arg;
    ZVAL_STR(&arg, source);
    if (judge(h, &arg, 1) != OVRA_RUN) return NULL;
  }
  return original_compile_string(source, filename, position);
}

/* The construct that is compiling a file right now, or NULL (the primary
 * script, an auto-prepended file, or a caller other than include/require). */
static ovra_hook* including_construct(void) {
  zend_execute_data* ex = EG(current_execute_data);
  if (ex == NULL || ex->func == NULL || !ZEND_USER_CODE(ex->func->type) || ex->opline == NULL ||
      ex->opline->opcode != ZEND_INCLUDE_OR_EVAL) {
    return NULL;
  }
  switch (ex->opline->extended_value) {
    case ZEND_INCLUDE: return &constructs[C_INCLUDE];
    case ZEND_INCLUDE_ONCE: return &constructs[C_INCLUDE_ONCE];
    case ZEND_REQUIRE: return &constructs[C_REQUIRE];
    case ZEND_REQUIRE_ONCE: return &constructs[C_REQUIRE_ONCE];
    default: return NULL;
  }
}

static zend_op_array* ovra_compile_file(zend_file_handle* handle, int type) {
  if (EG(current_execute_data) == NULL && pending_action >= 0) {
    /* The primary script of a request whose start was refused. */
    int action = pending_action;
    pending_action = -1;
    if (action == OVRA_ACTION_KILL) {
      /* No frame to unwind yet: leave the request's try block, as a fatal
       * error does, with the kill status. */
      EG(exit_status) = OVRA_KILL_EXIT_STATUS;
      zend_bailout();
    }
    throw_blocked(pending_rule, "the request", pending_description);
    return NULL;
  }
  ovra_hook* h = including_construct();
  if (h != NULL && h->active && ovra_rules_ready() && handle->filename != NULL) {
    zend_string* path = handle->opened_path != NULL ? zend_string_copy(handle->opened_path)
                                                    : zend_resolve_path(handle->filename);
    if (path == NULL) path = zend_string_copy(handle->filename);
    zval arg;
    ZVAL_STR(&arg, path);
    ovra_outcome outcome = judge(h, &arg, 1);
    zend_string_release(path);
    if (outcome != OVRA_RUN) {
      /* The _once forms mark the file as included before compiling it; a
       * refused file was not, and a later _once of it must be judged again. */
      if ((h == &constructs[C_INCLUDE_ONCE] || h == &constructs[C_REQUIRE_ONCE]) &&
          handle->opened_path != NULL) {
        zend_hash_del(&EG(included_files), handle->opened_path);
      }
      return NULL;
    }
  }
  return original_compile_file(handle, type);
}

/* ---- request start ------------------------------------------------------ */

void ovra_request_verdict(const char* script) {
  CheckResult r;
  pending_action = -1;
  if (script == NULL) script = "";
  ovra_check_chain_rinit(&r, OVRA_G(log) ? 1 : 0, (int)OVRA_G(min_level), 0, script);
  int action = verdict_action(&r);
  switch (action) {
    case OVRA_ACTION_LOG:
      log_line("logged", &r, "the request");
      break;
    case OVRA_ACTION_BLOCK:
    case OVRA_ACTION_KILL:
      log_line(action == OVRA_ACTION_KILL ? "killed" : "blocked", &r, "the request");
      pending_action = action;
      pending_rule = r.rule_id;
      strlcpy(pending_description, text_or(r.description, "-"), sizeof pending_description);
      break;
    default:
      break;
  }
}

void ovra_hooks_request_end(void) { pending_action = -1; }

/* ---- start and end ---------------------------------------------------- */

void ovra_hooks_startup(void) {
  reserved_slot = zend_get_resource_handle(PHP_OVRA_EXTNAME);
  original_compile_file = zend_compile_file;
  zend_compile_file = ovra_compile_file;
  original_compile_string = zend_compile_string;
  zend_compile_string = ovra_compile_string;
}

void ovra_hooks_shutdown(void) {
  if (original_compile_file != NULL) zend_compile_file = original_compile_file;
  if (original_compile_string != NULL) zend_compile_string = original_compile_string;
  /* Modules loaded after this one are gone already, with their functions:
   * only a function still registered under its name gets its handler back. */
  while (wrapped != NULL) {
    ovra_hook* h = wrapped;
    wrapped = h->next;
    if (find_function(h->name) == h->function) {
      h->function->internal_function.handler = h->original;
      h->function->internal_function.reserved[reserved_slot] = NULL;
    }
    pefree(h, 1);
  }
}
