/*
 * Module life of the ovra extension: ini settings, loading the rules once per
 * process (in the FPM master, so that workers share the mapped dump), reload
 * when the installed files change, and the per-request identity the checks
 * read (script, tenant, call trail).
 *
 * Reload: at every request start the files the loader chooses from (and the
 * per-script rule list) are stat()ed; when any of them changed (appeared, went, or got another
 * modification time, size or inode) the rules are loaded again beside the
 * ones in force and the function hooks are refreshed, so the request sees the
 * new rules. New files that do not load whole leave the rules in force as
 * they were; the failure (file and reason) goes to the PHP error log once and
 * phpinfo() shows it.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <sys/stat.h>
#include <unistd.h>

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "zend_exceptions.h"

#include <ovra.h>

#include "php_ovra.h"

ZEND_DECLARE_MODULE_GLOBALS(ovra)

zend_class_entry* ovra_blocked_ce;

/* Room for the installed files the library's loader chooses from
 * (ovra_installed_file); a change of any of them means new rules. Entries past
 * the library's list stay zero and compare equal. */
#define WATCHED 16

typedef struct {
  int present;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
} file_stamp;

static file_stamp loaded_stamps[WATCHED];
static int32_t load_status = -1; /* -1: never loaded */
static char loaded_tenant[OVRA_TENANT_SIZE];
static zend_long reload_count;

static zend_result (*previous_post_startup)(void);

/* ---- loading ---------------------------------------------------------- */

static void take_stamps(file_stamp* out) {
  for (size_t i = 0; i < WATCHED; i++) {
    struct stat st;
    const char* path = ovra_installed_file(i);
    memset(&out[i], 0, sizeof out[i]);
    if (path != NULL && stat(path, &st) == 0) {
      out[i].present = 1;
      out[i].dev = st.st_dev;
      out[i].ino = st.st_ino;
      out[i].size = st.st_size;
      out[i].mtime = st.st_mtim;
    }
  }
}

static int stamps_differ(const file_stamp* a, const file_stamp* b) {
  for (size_t i = 0; i < WATCHED; i++) {
    if (a[i].present != b[i].present) return 1;
    if (!a[i].present) continue;
    if (a[i].dev != b[i].dev || a[i].ino != b[i].ino || a[i].size != b[i].size ||
        a[i].mtime.tv_sec != b[i].mtime.tv_sec || a[i].mtime.tv_nsec != b[i].mtime.tv_nsec) {
      return 1;
    }
  }
  return 0;
}

/* The tenant of this process: APPLICATION_ID as the library accepts it. */
static void read_tenant(char out[OVRA_TENANT_SIZE]) {
  char* id = ovra_read_application_id();
  const char* valid = id != NULL ? ovra_tenant_of(id) : NULL;
  out[0] = '\0';
  if (valid != NULL) strlcpy(out, valid, OVRA_TENANT_SIZE);
  free(id);
}

/* Logs a load that could not use a file, once per failed (re)load: the stamps
 * are taken before each load, so the same bad files are not loaded again
 * until one of them changes. */
static void log_load_failure(int32_t status) {
  char line[2 * OVRA_DB_PATH_SIZE];
  snprintf(line, sizeof line, "ovra[%ld]: %s (status %d): %s: %s", (long)getpid(),
           status == OVRA_COPY_KEPT_PREVIOUS ? "reload failed, serving the previous rules"
                                             : "no rules loaded",
           (int)status, ovra_load_failure_file(), ovra_load_reason_text(ovra_load_failure()));
  php_log_err(line);
}

/* Loads the rules for `tenant`: at startup a first load, afterwards a reload
 * beside the rules in force, which stay when the new files are bad. The
 * stamps are taken before the load so that a pair installed during it is
 * seen by the next request. */
static void load_rules(const char* tenant, int first) {
  GlobalCopyOptions options = {NULL, tenant[0] != '\0' ? tenant : NULL};
  take_stamps(loaded_stamps);
  ovra_set_cur_php_fname(NULL, NULL, 1);
  int32_t status;
  if (first) {
    ovra_free_global_copy();
    status = ovra_make_global_copy(&options);
  } else {
    status = ovra_reload_global_copy(&options);
  }
  if (status != OVRA_COPY_OK && ovra_load_failure() != OVRA_LOAD_OK) log_load_failure(status);
  /* Kept: the rules in force are those of the last whole load. */
  if (status != OVRA_COPY_KEPT_PREVIOUS) load_status = status;
  strlcpy(loaded_tenant, tenant, sizeof loaded_tenant);
  /* A server that forks its workers (php-fpm, Apache's prefork) loads here
   * in its parent: the expressions are made ready once, before the fork, so
   * every worker shares them and no request pays for them. A CLI run judges
   * few calls and would only pay the start-up; a reload in a worker leaves
   * them to their first run. */
  if (first && status == OVRA_COPY_OK && sapi_module.name != NULL &&
      strcmp(sapi_module.name, "cli") != 0 && strcmp(sapi_module.name, "phpdbg") != 0) {
    ovra_prepare_expressions();
  }
}

int ovra_rules_ready(void) { return load_status == OVRA_COPY_OK && ovra_check_chain_ready(); }

static zend_result ovra_post_startup(void) {
  if (previous_post_startup != NULL && previous_post_startup() != SUCCESS) return FAILURE;
  /* Every module has registered its functions by now. */
  if (OVRA_G(enable)) {
    ovra_hooks_refresh();
    ovra_sql_hook();
  }
  return SUCCESS;
}

const char* ovra_module_tenant(void) { return loaded_tenant; }

/* ---- ini settings ----------------------------------------------------- */

/* System-only: a script must not be able to switch its own checks off. */
PHP_INI_BEGIN()
STD_PHP_INI_BOOLEAN("ovra.enable", "1", PHP_INI_SYSTEM, OnUpdateBool, enable, zend_ovra_globals,
                    ovra_globals)
STD_PHP_INI_ENTRY("ovra.min_level", "0", PHP_INI_SYSTEM, OnUpdateLong, min_level,
                  zend_ovra_globals, ovra_globals)
STD_PHP_INI_BOOLEAN("ovra.log", "0", PHP_INI_SYSTEM, OnUpdateBool, log, zend_ovra_globals,
                    ovra_globals)
STD_PHP_INI_ENTRY("ovra.malware_dir", "", PHP_INI_SYSTEM, OnUpdateString, malware_dir,
                  zend_ovra_globals, ovra_globals)
STD_PHP_INI_ENTRY("ovra.markers_file", "", PHP_INI_SYSTEM, OnUpdateString, markers_file,
                  zend_ovra_globals, ovra_globals)
STD_PHP_INI_ENTRY("ovra.log_file", "", PHP_INI_SYSTEM, OnUpdateString, log_file,
                  zend_ovra_globals, ovra_globals)
STD_PHP_INI_BOOLEAN("ovra.syslog", "0", PHP_INI_SYSTEM, OnUpdateBool, syslog, zend_ovra_globals,
                    ovra_globals)
PHP_INI_END()

static void ovra_init_globals(zend_ovra_globals* g) { memset(g, 0, sizeof *g); }

/* ---- module and request ----------------------------------------------- */

PHP_MINIT_FUNCTION(ovra) {
  zend_class_entry ce;
  ZEND_INIT_MODULE_GLOBALS(ovra, ovra_init_globals, NULL);
  REGISTER_INI_ENTRIES();

  INIT_CLASS_ENTRY(ce, "OvraBlockedException", NULL);
  ovra_blocked_ce = zend_register_internal_class_ex(&ce, zend_ce_exception);
  ovra_blocked_ce->ce_flags |= ZEND_ACC_FINAL;

  if (!OVRA_G(enable)) return SUCCESS;
  if (OVRA_G(malware_dir) != NULL && OVRA_G(malware_dir)[0] != '\0') {
    ovra_set_malware_directory_config(OVRA_G(malware_dir));
  }
  char tenant[OVRA_TENANT_SIZE];
  read_tenant(tenant);
  load_rules(tenant, 1);
  ovra_hooks_startup();
  ovra_sql_startup();
  previous_post_startup = zend_post_startup_cb;
  zend_post_startup_cb = ovra_post_startup;
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(ovra) {
  if (OVRA_G(enable)) {
    ovra_sql_shutdown();
    ovra_hooks_shutdown();
    ovra_set_cur_php_fname(NULL, NULL, 1);
    ovra_free_func_params_new();
    ovra_free_global_copy();
    ovra_set_malware_directory_config(NULL);
    ovra_log_shutdown();
  }
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

PHP_RINIT_FUNCTION(ovra) {
#if defined(ZTS) && defined(COMPILE_DL_OVRA)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  if (!OVRA_G(enable)) return SUCCESS;

  char tenant[OVRA_TENANT_SIZE];
  file_stamp now[WATCHED];
  read_tenant(tenant);
  take_stamps(now);
  if (strcmp(tenant, loaded_tenant) != 0 || stamps_differ(now, loaded_stamps)) {
    load_rules(tenant, 0);
    ovra_hooks_refresh();
    reload_count++;
  }

  ovra_hooks_request_start();
  ovra_sql_request_start();
  ovra_queue_buffer_init(0); /* every hooked call is recorded */
  ovra_reset_logger_rce();
  ovra_free_func_params_new();
  /* The script as an absolute, resolved path, as the whitelist and the
   * per-script rules name it; the buffer lives until the next request. */
  static char request_script[MAXPATHLEN];
  const char* script = SG(request_info).path_translated;
  if (script != NULL && script[0] != '\0') {
    if (VCWD_REALPATH(script, request_script) != NULL) script = request_script;
    ovra_set_cur_php_fname(script, NULL, 1);
  }
  if (ovra_rules_ready()) ovra_request_verdict(script);
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(ovra) {
  if (!OVRA_G(enable)) return SUCCESS;
  ovra_hooks_request_end();
  ovra_sql_request_end();
  ovra_free_func_params_new();
  ovra_set_cur_php_fname(NULL, NULL, 1);
  /* The per-script rule files stay cached for the next requests (at most one
   * entry per script with rules) until a reload: releasing them after every
   * request (ovra_free_queue) also empties the library's expression memo,
   * writing its whole table in every worker and validating every expression
   * again in the next request. */
  ovra_reset_logger_rce();
  return SUCCESS;
}

PHP_MINFO_FUNCTION(ovra) {
  char status[32];
  char count[32];
  char sig[32];
  php_info_print_table_start();
  php_info_print_table_header(2, "ovra protection", OVRA_G(enable) ? "enabled" : "disabled");
  php_info_print_table_row(2, "extension version", PHP_OVRA_VERSION);
  php_info_print_table_row(2, "library version", ovra_version());
  snprintf(status, sizeof status, "%d", (int)load_status);
  php_info_print_table_row(2, "load status", status);
  php_info_print_table_row(2, "rules in force", ovra_load_state());
  php_info_print_table_row(2, "mode",
                           ovra_get_database_version() == OVRA_MODE_DATABASE ? "multi-pattern database" : "image");
  php_info_print_table_row(2, "rules file", ovra_get_current_db_path());
  snprintf(sig, sizeof sig, "%lld", (long long)ovra_get_current_db_sig());
  php_info_print_table_row(2, "rules signature", sig);
  snprintf(count, sizeof count, ZEND_LONG_FMT, reload_count);
  php_info_print_table_row(2, "reloads in this process", count);
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

zend_module_entry ovra_module_entry = {
    STANDARD_MODULE_HEADER,
    PHP_OVRA_EXTNAME,
    NULL,
    PHP_MINIT(ovra),
    PHP_MSHUTDOWN(ovra),
    PHP_RINIT(ovra),
    PHP_RSHUTDOWN(ovra),
    PHP_MINFO(ovra),
    PHP_OVRA_VERSION,
    STANDARD_MODULE_PROPERTIES,
};

#ifdef COMPILE_DL_OVRA
ZEND_GET_MODULE(ovra)
#endif
