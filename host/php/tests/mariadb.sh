# A MariaDB server of its own, for the tests and the WordPress check; source it.
#   mariadb_start DIR  makes a data directory DIR/data, starts mariadbd on the
#       unix socket DIR/mysqld.sock only (no TCP), waits until it answers
#       (at most 60 s) and creates the database "ovra" with the user
#       ovra/ovra. Sets mariadb_socket and mariadb_pid.
#   mariadb_stop  stops it and waits for it to end (at most 60 s).
#   mariadb_sql SQL...  runs statements as root over the socket.
mariadb_start() {
  local dir=$1
  mariadb_socket=$dir/mysqld.sock
  mkdir -p "$dir/data" "$dir/tmp"
  mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
    { cat "$dir/install.log"; return 1; }
  mariadbd --no-defaults --datadir="$dir/data" --socket="$mariadb_socket" --skip-networking \
    --pid-file="$dir/mysqld.pid" --tmpdir="$dir/tmp" --user="$(id -un)" \
    --log-error="$dir/error.log" --innodb-buffer-pool-size=32M >/dev/null 2>&1 &
  mariadb_pid=$!
  local i
  for i in $(seq 1 600); do
    mariadb --no-defaults --socket="$mariadb_socket" -uroot -e 'SELECT 1' >/dev/null 2>&1 && break
    kill -0 "$mariadb_pid" 2>/dev/null || { cat "$dir/error.log"; return 1; }
    sleep 0.1
  done
  mariadb_sql "CREATE DATABASE IF NOT EXISTS ovra" \
    "CREATE USER IF NOT EXISTS 'ovra'@'localhost' IDENTIFIED BY 'ovra'" \
    "GRANT ALL ON ovra.* TO 'ovra'@'localhost'" || { cat "$dir/error.log"; return 1; }
}

mariadb_sql() {
  local s
  for s in "$@"; do
    mariadb --no-defaults --socket="$mariadb_socket" -uroot -e "$s" || return 1
  done
}

mariadb_stop() {
  [ -n "${mariadb_pid:-}" ] || return 0
  kill "$mariadb_pid" 2>/dev/null
  local i
  for i in $(seq 1 600); do
    kill -0 "$mariadb_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$mariadb_pid" 2>/dev/null
  wait "$mariadb_pid" 2>/dev/null
  mariadb_pid=
}
