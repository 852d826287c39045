dnl The ovra extension: the PHP host of libovra. The library is found through
dnl its pkg-config file (ovra.pc); set PKG_CONFIG_PATH for a library installed
dnl outside the default search path.
PHP_ARG_ENABLE([ovra],
  [whether to enable the ovra protection module],
  [AS_HELP_STRING([--enable-ovra], [Enable the ovra protection module])],
  [no])

if test "$PHP_OVRA" != "no"; then
  if test "$PHP_THREAD_SAFETY" = "yes"; then
    AC_MSG_ERROR([ovra keeps per-process state and needs a non thread-safe PHP])
  fi
  PKG_CHECK_MODULES([OVRA], [ovra >= 1.0.0])
  PHP_EVAL_INCLINE($OVRA_CFLAGS)
  PHP_EVAL_LIBLINE($OVRA_LIBS, OVRA_SHARED_LIBADD)
  PHP_SUBST(OVRA_SHARED_LIBADD)
  PHP_NEW_EXTENSION(ovra, ovra_module.c ovra_hooks.c ovra_sql.c ovra_log.c, $ext_shared,, [-Wall -Wextra -Wno-unused-parameter])
fi
