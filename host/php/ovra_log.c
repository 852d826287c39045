/*
 * The operator log: one line per verdict the extension acts on.
 *
 * Always in the PHP error log, in the form it has had from the start, with the
 * tenant appended:
 *   ovra: blocked system() by rule 102 (Common recognizer) in /srv/x.php: DESC [trail E|] [tenant site7]
 * and, when set, also in a file of its own (ovra.log_file) and/or syslog
 * (ovra.syslog) as key=value fields:
 *   2027-01-02T11:30:00.123456Z ovra[4711]: action=block tenant="site7" script="/srv/x.php"
 *     function="system()" rule=102 recognizer="Common recognizer" description="DESC"
 * (one line; syslog adds its own time and tag).
 *
 * Every text that a request can influence (the script path, the tenant) and
 * every other text is escaped: control bytes as \n, \r, \t or \xHH, and in
 * the key=value form also '"' and '\', so no script can end a line early and
 * write a line of its own. Bytes from 0x80 up stay as they are (UTF-8 paths).
 *
 * The file is opened on the first line a process writes (so each php-fpm
 * worker has its own descriptor) with O_APPEND, and each line goes out in one
 * write(), so lines of concurrent workers do not interleave. It is opened
 * again when the path names another file (log rotation).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_smart_str.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <ovra.h>

#include "php_ovra.h"

static int log_fd = -1;
static dev_t log_dev;
static ino_t log_ino;
static int open_failed_reported;
static int syslog_open;

void ovra_log_escape(smart_str* out, const char* text, int quote) {
  static const char hex[] = "0123456789abcdef";
  if (text == NULL) text = "";
  for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; p++) {
    const unsigned char c = *p;
    if (c == '\n') {
      smart_str_appendl(out, "\\n", 2);
    } else if (c == '\r') {
      smart_str_appendl(out, "\\r", 2);
    } else if (c == '\t') {
      smart_str_appendl(out, "\\t", 2);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
      smart_str_appendl(out, esc, 4);
    } else if (quote && (c == '"' || c == '\\')) {
      smart_str_appendc(out, '\\');
      smart_str_appendc(out, (char)c);
    } else {
      smart_str_appendc(out, (char)c);
    }
  }
}

static const char* action_word(int action) {
  switch (action) {
    case OVRA_JUDGED_BLOCK:
      return "block";
    case OVRA_JUDGED_KILL:
      return "kill";
    default:
      return "log";
  }
}

/* The descriptor of ovra.log_file, opened (again) when needed; -1 if none. */
static int log_file(void) {
  const char* path = OVRA_G(log_file);
  if (path == NULL || path[0] == '\0') return -1;
  struct stat st;
  if (log_fd >= 0) {
    if (stat(path, &st) == 0 && st.st_dev == log_dev && st.st_ino == log_ino) return log_fd;
    close(log_fd);
    log_fd = -1;
  }
  log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
  if (log_fd < 0 || fstat(log_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
    if (!open_failed_reported) {
      /* Once per process: a broken setting must not flood the error log. */
      open_failed_reported = 1;
      char* line;
      spprintf(&line, 0, "ovra: cannot write the log file %s: %s", path, strerror(errno ? errno : EINVAL));
      php_log_err(line);
      efree(line);
    }
    return -1;
  }
  log_dev = st.st_dev;
  log_ino = st.st_ino;
  return log_fd;
}

void ovra_log_verdict(const OvraJudgement* r, const char* what, int request_start) {
  const int action = r->action;
  const char* script = ovra_get_cur_php_fname();
  const char* trail = ovra_queue_buffer_string();
  const char* tenant = ovra_module_tenant();
  const int rule_less = r->recognizer == OVRA_RECOGNIZER_LOG;
  if (script == NULL || script[0] == '\0') script = "-";
  if (tenant == NULL || tenant[0] == '\0') tenant = "-";

  /* The PHP error log. */
  smart_str line = {0};
  smart_str_appends(&line, "ovra: ");
  smart_str_appends(&line, action == OVRA_JUDGED_BLOCK  ? "blocked "
                           : action == OVRA_JUDGED_KILL ? (request_start ? "killed " : "killed the request at ")
                                                        : "logged ");
  ovra_log_escape(&line, what, 0);
  if (!rule_less) {
    smart_str_append_printf(&line, " by rule %d (", (int)r->rule_id);
    ovra_log_escape(&line, r->recognizer_name != NULL ? r->recognizer_name : "-", 0);
    smart_str_appendc(&line, ')');
  }
  smart_str_appends(&line, " in ");
  ovra_log_escape(&line, script, 0);
  if (!rule_less) {
    smart_str_appends(&line, ": ");
    ovra_log_escape(&line, r->description != NULL ? r->description : "-", 0);
  }
  smart_str_appends(&line, " [trail ");
  ovra_log_escape(&line, trail, 0);
  smart_str_appends(&line, "] [tenant ");
  ovra_log_escape(&line, tenant, 0);
  smart_str_appendc(&line, ']');
  smart_str_0(&line);
  php_log_err(ZSTR_VAL(line.s));
  smart_str_free(&line);

  const int fd = log_file();
  if (fd < 0 && !OVRA_G(syslog)) return;

  /* The key=value form, for the file and syslog. */
  smart_str fields = {0};
  smart_str_append_printf(&fields, "action=%s tenant=\"", action_word(action));
  ovra_log_escape(&fields, tenant, 1);
  smart_str_appends(&fields, "\" script=\"");
  ovra_log_escape(&fields, script, 1);
  smart_str_appends(&fields, "\" function=\"");
  ovra_log_escape(&fields, request_start ? "(request start)" : what, 1);
  smart_str_append_printf(&fields, "\" rule=%d recognizer=\"", rule_less ? 0 : (int)r->rule_id);
  ovra_log_escape(&fields, r->recognizer_name != NULL ? r->recognizer_name : "-", 1);
  smart_str_appends(&fields, "\" description=\"");
  ovra_log_escape(&fields, rule_less || r->description == NULL ? "-" : r->description, 1);
  smart_str_appendc(&fields, '"');
  smart_str_0(&fields);

  if (fd >= 0) {
    struct timeval tv;
    struct tm tm;
    char stamp[40];
    gettimeofday(&tv, NULL);
    gmtime_r(&tv.tv_sec, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    smart_str out = {0};
    smart_str_append_printf(&out, "%s.%06ldZ ovra[%ld]: ", stamp, (long)tv.tv_usec, (long)getpid());
    smart_str_append(&out, fields.s);
    smart_str_appendc(&out, '\n');
    /* One write: appended whole, never interleaved with another worker's line. */
    const ssize_t written = write(fd, ZSTR_VAL(out.s), ZSTR_LEN(out.s));
    (void)written;
    smart_str_free(&out);
  }
  if (OVRA_G(syslog)) {
    if (!syslog_open) {
      openlog("ovra", LOG_PID | LOG_NDELAY, LOG_USER);
      syslog_open = 1;
    }
    syslog(action == OVRA_JUDGED_LOG ? LOG_NOTICE : LOG_WARNING, "%s", ZSTR_VAL(fields.s));
  }
  smart_str_free(&fields);
}

void ovra_log_shutdown(void) {
  if (log_fd >= 0) close(log_fd);
  log_fd = -1;
  if (syslog_open) closelog();
  syslog_open = 0;
}
