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
 * Each hooked call is one library judgement (ovra_judge_call) of the
 * arguments as the text the function will use (see "the arguments as the
 * function will use them" below); the include judge sits in front of
 * opcache's compile step too, so cached files are judged as well.
 *
 * Verdicts: the library gives the action (the strongest among the rules
 * that match); this file only carries it out.
 *   log    one line in the PHP error log; the call runs
 *   block  one line; the call does not run, OvraBlockedException is thrown
 *          (code: the rule id, message with the rule id and description)
 *   kill   one line; the request ends as exit() ends it (status 137)
 *   none   nothing
 * A log verdict (ovra.log, no rule matched) writes one line.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "SAPI.h"
#include "main/fopen_wrappers.h"
#include "zend_compile.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"
#include "zend_smart_str.h"

#include <ovra.h>
#include <unistd.h>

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
  /* Bit i: argument i is read as text (an object with __toString in it is
   * converted), is a command's argument list, is data written as bytes. */
  uint32_t text_args;
  uint32_t command_args;
  uint32_t data_args;
  int path_subject; /* the first argument is a file the function opens */
#if OVRA_DATABASE_MODE
  const OvraDbRuleSet* rule_set; /* database mode: the function's rule set */
#endif
  OvraFuncHandle* handle;   /* the library's handle of `name`, or NULL */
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

/* ---- verdicts --------------------------------------------------------- */

static const char* text_or(const char* text, const char* fallback) {
  return text != NULL ? text : fallback;
}

static void end_request(void) {
  EG(exit_status) = OVRA_KILL_EXIT_STATUS;
  zend_throw_unwind_exit();
}

static void throw_blocked(int32_t rule_id, const char* what, const char* description) {
  zend_throw_exception_ex(ovra_blocked_ce, rule_id, "ovra: rule %d blocked %s: %s",
                          (int)rule_id, what, text_or(description, "-"));
}

/* Carries out the judged action on `what` ("system()", "include", ...). */
static ovra_outcome act(const OvraJudgement* j, const char* what) {
  switch (j->action) {
    case OVRA_JUDGED_LOG:
      ovra_log_verdict(j, what, 0);
      return OVRA_RUN;
    case OVRA_JUDGED_BLOCK:
      ovra_log_verdict(j, what, 0);
      throw_blocked(j->rule_id, what, j->description);
      return OVRA_BLOCKED;
    case OVRA_JUDGED_KILL:
      ovra_log_verdict(j, what, 0);
      end_request();
      return OVRA_KILLED;
    default:
      return OVRA_RUN;
  }
}

/* ---- the arguments as the function will use them ---------------------- */

/*
 * Every argument is judged as the text the function works on:
 *  - strings as they are; numbers and booleans as PHP prints them
 *    (zval_get_string: no user code runs for them);
 *  - an object with __toString in a parameter the function reads as text is
 *    converted once, here, and the call gets that same string in its place,
 *    so what was judged is what runs (a second __toString could answer
 *    something else);
 *  - an array is the text of its elements: for a command given as an
 *    argument list (proc_open, pcntl_exec) the command line they form, the
 *    judged subject; for the data of file_put_contents the bytes written;
 *    otherwise the elements one after the other, separated by a space, and
 *    an array as the first argument is judged element by element. Objects
 *    with __toString inside the arrays that the function turns into text
 *    are converted once as well and the call gets the converted array;
 *  - anything else (resources, closures, null) is the empty text.
 * Arguments after the tenth are not stored (the call store has ten slots).
 */

#define ARG_SLOTS OVRA_PARAMS_NEW_SLOTS

typedef struct {
  OvraArg args[ARG_SLOTS];
  zend_string* owned[ARG_SLOTS + 1]; /* texts made here, released after */
  char numbers[ARG_SLOTS][MAX_LENGTH_OF_LONG + 1]; /* integers printed */
  uint32_t count;
  uint32_t owned_count;
} call_texts;

static void texts_release(call_texts* t) {
  for (uint32_t i = 0; i < t->owned_count; i++) zend_string_release(t->owned[i]);
  t->owned_count = 0;
}

static const OvraArg* texts_keep(call_texts* t, uint32_t slot, zend_string* s) {
  t->owned[t->owned_count++] = s;
  t->args[slot].data = ZSTR_VAL(s);
  t->args[slot].length = ZSTR_LEN(s);
  return &t->args[slot];
}

/* A scalar's text; NULL for a type that has none here. */
static zend_string* scalar_text(zval* z) {
  switch (Z_TYPE_P(z)) {
    case IS_STRING:
      return zend_string_copy(Z_STR_P(z));
    case IS_LONG:
    case IS_DOUBLE:
    case IS_TRUE:
    case IS_FALSE:
      return zval_get_string_func(z);
    default:
      return NULL;
  }
}

static int stringable(zval* z) {
  return Z_TYPE_P(z) == IS_OBJECT && Z_OBJCE_P(z)->__tostring != NULL;
}

/* The text of the array `arr`, its elements joined by `sep` (none when
 * `sep` is '\0'). When `convert` is set, objects with __toString among the
 * elements are converted (once) and *converted receives a copy of the array
 * with their strings in their place (NULL when none was). Returns NULL when a
 * conversion threw. */
static zend_string* array_text(zval* arr, char sep, int convert, zval* converted) {
  smart_str out = {0};
  zend_ulong index;
  zend_string* key;
  zval* element;
  int first = 1;
  ZVAL_UNDEF(converted);
  ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(arr), index, key, element) {
    ZVAL_DEREF(element);
    zend_string* s = scalar_text(element);
    if (s == NULL && convert && stringable(element)) {
      s = zval_try_get_string_func(element);
      if (s == NULL) {
        smart_str_free(&out);
        zval_ptr_dtor(converted);
        ZVAL_UNDEF(converted);
        return NULL;
      }
      if (Z_TYPE_P(converted) == IS_UNDEF) ZVAL_ARR(converted, zend_array_dup(Z_ARRVAL_P(arr)));
      zval text;
      ZVAL_STR_COPY(&text, s);
      if (key != NULL) {
        zend_hash_update(Z_ARRVAL_P(converted), key, &text);
      } else {
        zend_hash_index_update(Z_ARRVAL_P(converted), index, &text);
      }
    }
    if (!first && sep != '\0') smart_str_appendc(&out, sep);
    first = 0;
    if (s != NULL) {
      smart_str_append(&out, s);
      zend_string_release(s);
    }
  }
  ZEND_HASH_FOREACH_END();
  return out.s != NULL ? smart_str_extract(&out) : ZSTR_EMPTY_ALLOC();
}

/* ---- judging one call ------------------------------------------------- */

/* Keeps the stronger of two judgements in *best (the earlier among equals). */
static void keep_stronger(OvraJudgement* best, const OvraJudgement* j) {
  if (j->action > best->action) *best = *j;
}

/* One judgement of a call of `h`, its arguments whole (the library judges
 * every argument at its full length, whatever the call store keeps). A call
 * the library could not judge (no memory for the copy of a long argument)
 * does not run: it is refused as a block without a rule. */
static void judge_once(const ovra_hook* h, const OvraArg* args, uint32_t count,
                       const char* resolved, OvraJudgement* out) {
  OvraCall call;
  memset(&call, 0, sizeof call);
  call.function = h->name;
  call.hook_code = h->code[0] != '\0' ? h->code : NULL;
#if OVRA_DATABASE_MODE
  call.rule_set = h->rule_set;
#endif
  call.args = args;
  call.arg_count = count;
  call.flags = OVRA_G(log) ? OVRA_CALL_LOG : 0;
  call.resolved_path = resolved;
  call.min_level = (int32_t)OVRA_G(min_level);
  call.handle = h->handle;
  if (h->handle != NULL) call.function = NULL; /* the handle names it */
  if (ovra_judge_call(&call, out) != OVRA_JUDGE_OK) {
    memset(out, 0, sizeof *out);
    out->action = OVRA_JUDGED_BLOCK;
    out->description = "the call could not be judged";
  }
}

/* The name /proc/self/... of a path into this process's own /proc entry
 * (/proc/<pid>/... or a thread's /proc/<pid>/task/<tid>/...), written into
 * `out`; NULL when `path` names no such entry. A path that resolves there
 * (/proc//self, /proc/thread-self, the pid spelled out) is judged by the
 * name rules about the process's own files are written against. */
static const char* proc_self_name(const char* path, char* out, size_t cap) {
  if (strncmp(path, "/proc/", 6) != 0) return NULL;
  const char* p = path + 6;
  const char* digits = p;
  unsigned long long pid = 0;
  while (*p >= '0' && *p <= '9' && p - digits < 20) pid = pid * 10 + (unsigned)(*p++ - '0');
  if (p == digits || (*p != '/' && *p != '\0') || pid != (unsigned long long)getpid()) return NULL;
  if (strncmp(p, "/task/", 6) == 0) {
    const char* t = p + 6;
    const char* tid = t;
    while (*t >= '0' && *t <= '9') t++;
    if (t != tid && (*t == '/' || *t == '\0')) p = t;
  }
  int n = snprintf(out, cap, "/proc/self%s", p);
  return n > 0 && (size_t)n < cap ? out : NULL;
}

/* Judges a call of `h` with the texts `t` (args[0] the subject). */
static void judge_texts(const ovra_hook* h, call_texts* t, const char* resolved,
                        OvraJudgement* best) {
  judge_once(h, t->args, t->count, resolved, best);
}

/* The executing script; its name is the token the script rules memo on. */
static void set_executing_script(void) {
  zend_string* file = zend_get_executed_filename_ex();
  if (file != NULL) ovra_set_cur_php_fname(ZSTR_VAL(file), NULL, 0);
}

/* Judges a compiled construct (eval, include) whose subject is `subject`,
 * `resolved` the include's resolved path or NULL, and carries out the
 * verdict. */
static ovra_outcome judge_subject(ovra_hook* h, zend_string* subject, const char* resolved) {
  set_executing_script();
  call_texts t;
  t.owned_count = 0;
  t.args[0].data = ZSTR_VAL(subject);
  t.args[0].length = ZSTR_LEN(subject);
  t.count = 1;
  OvraJudgement j;
  judge_texts(h, &t, resolved, &j);
  return act(&j, h->what);
}

/* Judges a call of the function of `h` with `argc` arguments at `args` and
 * carries out the verdict. May replace arguments in the call frame by the
 * strings that were judged (see above). OVRA_BLOCKED also when a __toString
 * threw: the exception is pending and the call does not run. */
static ovra_outcome judge_function_call(ovra_hook* h, zval* args, uint32_t argc) {
  set_executing_script();
  call_texts t;
  t.owned_count = 0;
  ovra_outcome outcome = OVRA_BLOCKED;
  /* Element by element: the texts of an array given as the first argument. */
  zend_string* elements = NULL;
  t.count = argc < ARG_SLOTS ? argc : ARG_SLOTS;
  for (uint32_t i = 0; i < t.count; i++) {
    zval* z = &args[i];
    int by_value = Z_TYPE_P(z) != IS_REFERENCE;
    ZVAL_DEREF(z);
    /* Strings and integers, nearly every argument, without allocating: the
     * call frame keeps the strings alive until the call returns. */
    if (Z_TYPE_P(z) == IS_STRING) {
      t.args[i].data = Z_STRVAL_P(z);
      t.args[i].length = Z_STRLEN_P(z);
      continue;
    }
    if (Z_TYPE_P(z) == IS_LONG) {
      char* end = t.numbers[i] + sizeof t.numbers[i] - 1;
      *end = '\0';
      char* start = zend_print_long_to_buf(end, Z_LVAL_P(z));
      t.args[i].data = start;
      t.args[i].length = (uint64_t)(end - start);
      continue;
    }
    zend_string* s = scalar_text(z);
    uint32_t bit = i < 32 ? 1u << i : 0;
    /* A parameter typed string takes no object under strict_types (PHP
     * refuses the call); data of type mixed is converted by the function
     * itself in either mode. */
    int as_text = (h->data_args & bit) || ((h->text_args & bit) && !ZEND_ARG_USES_STRICT_TYPES());
    if (s == NULL && by_value && stringable(z) && as_text) {
      s = zval_try_get_string_func(z);
      if (s == NULL) goto done;
      zval_ptr_dtor(z);
      ZVAL_STR_COPY(z, s);
    } else if (s == NULL && Z_TYPE_P(z) == IS_ARRAY) {
      int command = (h->command_args & bit) != 0;
      zval converted;
      char sep = (h->data_args & bit) ? '\0' : ' ';
      s = array_text(z, sep, by_value && (command || (h->data_args & bit)), &converted);
      if (s == NULL) goto done;
      if (Z_TYPE(converted) != IS_UNDEF) {
        zval_ptr_dtor(z);
        ZVAL_COPY_VALUE(z, &converted);
      }
      if (i == 0 && !command) elements = zend_string_copy(s);
    }
    if (s == NULL) s = ZSTR_EMPTY_ALLOC();
    texts_keep(&t, i, s);
  }
  /* A command given as a program and its argument list: the subject is the
   * command line they form. */
  if (t.count >= 2 && (h->command_args & 2u) && !(h->command_args & 1u)) {
    smart_str line = {0};
    smart_str_appendl(&line, t.args[0].data, (size_t)t.args[0].length);
    if (t.args[1].length > 0) {
      smart_str_appendc(&line, ' ');
      smart_str_appendl(&line, t.args[1].data, (size_t)t.args[1].length);
    }
    smart_str_0(&line);
    texts_keep(&t, 0, smart_str_extract(&line));
  }

  /* A file's path is judged as written and, when it differs, made absolute
   * with "." and ".." taken out (a relative path or a climb out of the
   * directory names another file than it seems to). */
  char expanded[MAXPATHLEN];
  char self_name[MAXPATHLEN];
  const char* resolved = NULL;
  if (h->path_subject && t.count > 0 && t.args[0].length > 0 &&
      t.args[0].length < MAXPATHLEN && memchr(t.args[0].data, '\0', t.args[0].length) == NULL &&
      strstr(t.args[0].data, "://") == NULL &&
      expand_filepath_with_mode(t.args[0].data, expanded, NULL, 0, CWD_EXPAND) != NULL) {
    resolved = expanded;
    /* Under /proc the links (self, thread-self) are followed too. */
    char real[MAXPATHLEN];
    if (strncmp(expanded, "/proc/", 6) == 0 &&
        (proc_self_name(expanded, self_name, sizeof self_name) != NULL ||
         (VCWD_REALPATH(expanded, real) != NULL &&
          proc_self_name(real, self_name, sizeof self_name) != NULL))) {
      resolved = self_name;
    }
  }
  OvraJudgement best;
  judge_texts(h, &t, resolved, &best);
  zval* first = argc > 0 ? &args[0] : NULL;
  if (first != NULL) ZVAL_DEREF(first);
  if (elements != NULL && first != NULL && Z_TYPE_P(first) == IS_ARRAY) {
    /* The first argument's elements, each as the subject. */
    zval* element;
    OvraArg joined = t.args[0];
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(first), element) {
      if (best.action == OVRA_JUDGED_KILL) break;
      ZVAL_DEREF(element);
      zend_string* e = scalar_text(element);
      if (e == NULL) continue;
      t.args[0].data = ZSTR_VAL(e);
      t.args[0].length = ZSTR_LEN(e);
      OvraJudgement j;
      judge_texts(h, &t, NULL, &j);
      keep_stronger(&best, &j);
      zend_string_release(e);
    }
    ZEND_HASH_FOREACH_END();
    t.args[0] = joined;
  }
  outcome = act(&best, h->what);
done:
  if (elements != NULL) zend_string_release(elements);
  texts_release(&t);
  return outcome;
}

/* ---- function hooks --------------------------------------------------- */

static ZEND_NAMED_FUNCTION(ovra_wrapper) {
  zend_function* fn = EX(func);
  ovra_hook* h = reserved_slot >= 0 ? fn->internal_function.reserved[reserved_slot] : NULL;
  if (h == NULL) return; /* cannot happen: only hooked functions get here */
  if (h->active && ovra_rules_ready()) {
    uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
    if (judge_function_call(h, argc > 0 ? ZEND_CALL_ARG(execute_data, 1) : NULL, argc) !=
        OVRA_RUN) {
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

/* Functions whose array arguments are a command's argument list, or whose
 * argument (of type mixed) is data written as bytes: an array's elements
 * and an object are written as their strings. */
static const struct {
  const char* name;
  uint32_t command_args, data_args;
  int path_subject;
} argument_kinds[] = {
    {"proc_open", 1u << 0, 0, 0},
    {"pcntl_exec", 1u << 1, 0, 0},
    {"file_put_contents", 0, 1u << 1, 1},
    {"fopen", 0, 0, 1},
    {"file_get_contents", 0, 0, 1},
    {"file", 0, 0, 1},
    {"readfile", 0, 0, 1},
    {"parse_ini_file", 0, 0, 1},
    {"show_source", 0, 0, 1},
    {"highlight_file", 0, 0, 1},
    {"unlink", 0, 0, 1},
    {"copy", 0, 0, 1},
    {"rename", 0, 0, 1},
    {"symlink", 0, 0, 1},
};

/* Which arguments of `fn` are read as text: by value, a type with string and
 * without object, callable or class (the arginfo's types). */
static void classify_arguments(ovra_hook* h, const zend_function* fn) {
  const zend_internal_function* f = &fn->internal_function;
  uint32_t n = f->num_args;
  if (f->fn_flags & ZEND_ACC_VARIADIC) n++;
  for (uint32_t i = 0; i < 32; i++) {
    const zend_internal_arg_info* ai = NULL;
    if (f->arg_info != NULL && n > 0) ai = &f->arg_info[i < n ? i : n - 1];
    if (ai == NULL || (i >= n && !(f->fn_flags & ZEND_ACC_VARIADIC))) break;
    uint32_t mask = ZEND_TYPE_FULL_MASK(ai->type);
    if (ZEND_ARG_SEND_MODE(ai) == 0 && (mask & MAY_BE_STRING) &&
        !(mask & (MAY_BE_OBJECT | MAY_BE_CALLABLE)) && !ZEND_TYPE_IS_COMPLEX(ai->type)) {
      h->text_args |= 1u << i;
    }
  }
  for (size_t k = 0; k < sizeof argument_kinds / sizeof argument_kinds[0]; k++) {
    if (strcmp(argument_kinds[k].name, h->name) == 0) {
      h->command_args |= argument_kinds[k].command_args;
      h->data_args |= argument_kinds[k].data_args;
      h->path_subject = argument_kinds[k].path_subject;
    }
  }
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
      classify_arguments(h, fn);
      h->next = wrapped;
      wrapped = h;
      fn->internal_function.reserved[reserved_slot] = h;
      fn->internal_function.handler = ovra_wrapper;
    }
  }
  if (h->handle == NULL) h->handle = ovra_func_handle(h->name);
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
  if (h->active && ovra_rules_ready() && judge_subject(h, source, NULL) != OVRA_RUN) return NULL;
  return original_compile_string(source, filename, position);
}

/* The construct that is compiling a file right now, or NULL for the primary
 * script or an auto-prepended file. A file compiled for execution by a
 * caller other than include/require (spl_autoload) counts as the construct
 * its compile type names. */
static ovra_hook* including_construct(int type) {
  zend_execute_data* ex = EG(current_execute_data);
  if (ex == NULL) return NULL;
  if (ex->func == NULL || !ZEND_USER_CODE(ex->func->type) || ex->opline == NULL ||
      ex->opline->opcode != ZEND_INCLUDE_OR_EVAL) {
    return &constructs[type == ZEND_REQUIRE ? C_REQUIRE : C_INCLUDE];
  }
  switch (ex->opline->extended_value) {
    case ZEND_INCLUDE_ONCE: return &constructs[C_INCLUDE_ONCE];
    case ZEND_REQUIRE: return &constructs[C_REQUIRE];
    case ZEND_REQUIRE_ONCE: return &constructs[C_REQUIRE_ONCE];
    default: return &constructs[C_INCLUDE];
  }
}

/* Stream wrappers that read a local file named after their prefix. */
static const char* const file_wrappers[] = {"compress.zlib://", "compress.bzip2://", "file://"};

/* The resolved path of an included file, or NULL when it does not resolve.
 * The caller releases it. */
static zend_string* resolved_include_path(zend_file_handle* handle) {
  if (handle->opened_path != NULL) return zend_string_copy(handle->opened_path);
  zend_string* path = zend_resolve_path(handle->filename);
  if (path != NULL) return path;
  const char* name = ZSTR_VAL(handle->filename);
  for (size_t i = 0; i < sizeof file_wrappers / sizeof file_wrappers[0]; i++) {
    size_t n = strlen(file_wrappers[i]);
    if (strncasecmp(name, file_wrappers[i], n) == 0) {
      char real[MAXPATHLEN];
      if (VCWD_REALPATH(name + n, real) != NULL) return zend_string_init(real, strlen(real), 0);
      return zend_string_init(name + n, strlen(name + n), 0);
    }
  }
  return NULL;
}

/* A request-start verdict waiting for the primary script. */
static int pending_action = OVRA_JUDGED_NONE;
static int32_t pending_rule;
static char pending_description[512];

/* Judges a file about to be compiled (or taken from opcache's cache) for
 * execution, then hands it to `next`. */
static zend_op_array* judged_compile(zend_file_handle* handle, int type,
                                     zend_op_array* (*next)(zend_file_handle*, int)) {
  if (EG(current_execute_data) == NULL && pending_action != OVRA_JUDGED_NONE) {
    /* The primary script of a request whose start was refused. */
    int action = pending_action;
    pending_action = OVRA_JUDGED_NONE;
    if (action == OVRA_JUDGED_KILL) {
      /* No frame to unwind yet: leave the request's try block, as a fatal
       * error does, with the kill status. */
      EG(exit_status) = OVRA_KILL_EXIT_STATUS;
      zend_bailout();
    }
    /* A refused request must not look served, whatever display_errors says. */
    if (!SG(headers_sent)) SG(sapi_headers).http_response_code = 500;
    throw_blocked(pending_rule, "the request", pending_description);
    return NULL;
  }
  ovra_hook* h = including_construct(type);
  if (h != NULL && h->active && ovra_rules_ready() && handle->filename != NULL) {
    /* The path as the script wrote it, and the resolved one when it differs. */
    zend_string* resolved = resolved_include_path(handle);
    char self_name[MAXPATHLEN];
    const char* judged = resolved != NULL ? ZSTR_VAL(resolved) : NULL;
    if (judged != NULL && proc_self_name(judged, self_name, sizeof self_name) != NULL)
      judged = self_name;
    ovra_outcome outcome = judge_subject(h, handle->filename, judged);
    if (outcome != OVRA_RUN) {
      /* The _once forms and spl_autoload mark the file as included before
       * compiling it (and with opcache a cached file may be marked by its
       * resolved name); a refused file was not included, and a later _once
       * of it must be judged again. */
      if (handle->opened_path != NULL) zend_hash_del(&EG(included_files), handle->opened_path);
      if (resolved != NULL) zend_hash_del(&EG(included_files), resolved);
    }
    if (resolved != NULL) zend_string_release(resolved);
    if (outcome != OVRA_RUN) return NULL;
  }
  return next(handle, type);
}

/*
 * opcache puts its own compile step in front of the one it finds at its
 * start (ours) and calls it only for files it does not have cached, so a
 * cached file would run unjudged. At the first request, once every
 * extension has started, a second hook goes in front of whatever compile
 * step is outermost then; while it is there it does the judging and the
 * inner one only passes on.
 */
static zend_op_array* (*outer_next_compile_file)(zend_file_handle*, int);
static int outer_installed;

static zend_op_array* ovra_compile_file(zend_file_handle* handle, int type) {
  if (outer_installed) return original_compile_file(handle, type);
  return judged_compile(handle, type, original_compile_file);
}

static zend_op_array* ovra_compile_file_outer(zend_file_handle* handle, int type) {
  return judged_compile(handle, type, outer_next_compile_file);
}

void ovra_hooks_request_start(void) {
  if (!outer_installed && original_compile_file != NULL && zend_compile_file != ovra_compile_file) {
    outer_next_compile_file = zend_compile_file;
    zend_compile_file = ovra_compile_file_outer;
    outer_installed = 1;
  }
}

/* ---- request start ------------------------------------------------------ */

void ovra_request_verdict(const char* script) {
  pending_action = OVRA_JUDGED_NONE;
  OvraCall call;
  memset(&call, 0, sizeof call);
  call.flags = OVRA_CALL_REQUEST_START | (OVRA_G(log) ? OVRA_CALL_LOG : 0);
  call.script = script != NULL ? script : "";
  call.min_level = (int32_t)OVRA_G(min_level);
  OvraJudgement j;
  if (ovra_judge_call(&call, &j) != OVRA_JUDGE_OK) return;
  switch (j.action) {
    case OVRA_JUDGED_LOG:
      ovra_log_verdict(&j, "the request", 1);
      break;
    case OVRA_JUDGED_BLOCK:
    case OVRA_JUDGED_KILL:
      ovra_log_verdict(&j, "the request", 1);
      pending_action = j.action;
      pending_rule = j.rule_id;
      strlcpy(pending_description, text_or(j.description, "-"), sizeof pending_description);
      break;
    default:
      break;
  }
}

void ovra_hooks_request_end(void) { pending_action = OVRA_JUDGED_NONE; }

/* ---- start and end ---------------------------------------------------- */

void ovra_hooks_startup(void) {
  reserved_slot = zend_get_resource_handle(PHP_OVRA_EXTNAME);
  original_compile_file = zend_compile_file;
  zend_compile_file = ovra_compile_file;
  original_compile_string = zend_compile_string;
  zend_compile_string = ovra_compile_string;
}

void ovra_hooks_shutdown(void) {
  if (outer_installed && zend_compile_file == ovra_compile_file_outer) {
    zend_compile_file = outer_next_compile_file;
  }
  if (original_compile_file != NULL && zend_compile_file == ovra_compile_file) {
    zend_compile_file = original_compile_file;
  }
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
