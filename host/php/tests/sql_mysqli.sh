# Database writes through mysqli, sourced by run_tests.sh (uses its scratch,
# site, ext, php_env and in_ns): against a MariaDB of the test's own (own data
# directory and socket, stopped at the end), every form of mysqli call that
# writes reports a write carrying a marker once, and a write without one, a
# read with one, and the statements around them report nothing.
mysqli_phase() {
  source "$here/mariadb.sh"
  mariadb_start "$scratch/mariadb" || { mariadb_stop; echo "MariaDB did not start"; return 1; }
  local script=$site/wp-content/plugins/p/db3.php out
  mkdir -p "$(dirname "$script")" && cp "$here/cases/sql_mysqli.php" "$script"
  out=$(in_ns "${php_env[@]}" OVRA_MYSQL_SOCKET="$mariadb_socket" php8.2 -n -d extension="$ext" \
          -d extension=mysqlnd -d extension=mysqli "$script" 2>&1)
  mariadb_stop
  local want='COUNTS proc-plain=0 proc-query=1 obj-query=1 proc-real=1 obj-real-plain=0 obj-multi=1 proc-multi-reads=0 obj-select=0 obj-stmt-plain=0 obj-stmt-byref=1 obj-stmt-array=1 proc-stmt=1 proc-stmt-init-plain=0 stmt-select=0 obj-execute-query=1'
  grep -qx "$want" <<<"$out" &&
    grep -q 'by mysqli_query() in .*/db3\.php: "<script" at byte 27$' <<<"$out" &&
    grep -q 'by mysqli::multi_query() in .*/db3\.php: "<script" at byte 76$' <<<"$out" &&
    grep -q 'by mysqli_stmt::execute() in .*/db3\.php: "<script" at byte 0 of parameter 1$' <<<"$out" &&
    grep -q 'by mysqli_stmt_execute() in .*/db3\.php: "eval(" at byte 0 of parameter 1$' <<<"$out" ||
    { echo "$out"; return 1; }
}
