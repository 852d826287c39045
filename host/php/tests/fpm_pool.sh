# A php-fpm pool on a Unix socket in a scratch directory, for the tests and
# benchmarks of the extension. Source it; it defines:
#   fpm_start DIR CHILDREN EXT [RUNNER...]  start a pool of CHILDREN static
#       workers (with the extension EXT loaded, none when EXT is "-"), its
#       config, socket, pid and logs in DIR; RUNNER (for example a command that
#       enters a mount namespace) runs the master. Sets fpm_pid, fpm_socket.
#   fpm_request SCRIPT [QUERY]  one GET request for SCRIPT; prints the response.
#   fpm_workers  the worker pids of the pool, one a line.
#   fpm_stop  stops the pool started last.
# The pool's PHP runs with opcache on as Debian's php8.2-opcache package sets
# it (the extension loaded, opcache.enable at its default 1); set the array
# fpm_php_args before fpm_start for other settings (e.g. the JIT).
fpm_debian_opcache=(-d zend_extension=opcache)
fpm_debian_jit=(-d zend_extension=opcache -d opcache.jit=tracing -d opcache.jit_buffer_size=32M)
fpm_start() {
  local dir=$1 children=$2 ext=$3
  shift 3
  local bin
  bin=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
  mkdir -p "$dir"
  fpm_socket=$dir/fpm.sock
  rm -f "$fpm_socket"
  cat >"$dir/fpm.conf" <<CONF
[global]
pid = $dir/fpm.pid
error_log = $dir/fpm.log
daemonize = no
[pool]
listen = $fpm_socket
user = root
group = root
pm = static
pm.max_children = $children
catch_workers_output = yes
clear_env = no
php_admin_value[error_log] = $dir/php.log
php_admin_flag[log_errors] = on
CONF
  local ext_args=()
  [ "$ext" != "-" ] && ext_args=(-d "extension=$ext")
  local php_args=("${fpm_debian_opcache[@]}")
  [ -n "${fpm_php_args+set}" ] && php_args=("${fpm_php_args[@]}")
  "$@" "$bin" -n -R -F -y "$dir/fpm.conf" "${php_args[@]}" "${ext_args[@]}" >"$dir/fpm.out" 2>&1 &
  fpm_pid=$!
  local i
  for i in $(seq 100); do
    [ -S "$fpm_socket" ] && [ "$(fpm_workers | wc -l)" -ge "$children" ] && return 0
    kill -0 "$fpm_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/fpm.out" "$dir/fpm.log" 2>/dev/null
  return 1
}

fpm_request() {
  env -i SCRIPT_FILENAME="$1" SCRIPT_NAME="/$(basename "$1")" REQUEST_METHOD=GET \
    QUERY_STRING="${2:-}" SERVER_PROTOCOL=HTTP/1.1 GATEWAY_INTERFACE=CGI/1.1 \
    cgi-fcgi -bind -connect "$fpm_socket"
}

fpm_workers() { pgrep -P "$fpm_pid" 2>/dev/null; }

fpm_stop() {
  [ -n "${fpm_pid:-}" ] || return 0
  kill -TERM "$fpm_pid" 2>/dev/null
  wait "$fpm_pid" 2>/dev/null
  fpm_pid=
}
