<?php
// Writes through mysqli in every form, against the test's own MariaDB
// (socket in OVRA_MYSQL_SOCKET). Each step prints how many reports it gave;
// the reports are printed at the end.
$log = sys_get_temp_dir() . '/ovra-sql-' . getmypid() . '.log';
ini_set('error_log', $log);
mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
function reports() {
  global $log;
  return file_exists($log) ? count(file($log)) : 0;
}
$steps = [];
$n = 0;
function step($name) {
  global $steps, $n;
  $now = reports();
  $steps[] = "$name=" . ($now - $n);
  $n = $now;
}
$sock = getenv('OVRA_MYSQL_SOCKET');
$db = new mysqli('localhost', 'ovra', 'ovra', 'ovra', 0, $sock);
$db->query('DROP TABLE IF EXISTS posts');
$db->query('CREATE TABLE posts (body TEXT, title TEXT)');
$p = mysqli_connect('localhost', 'ovra', 'ovra', 'ovra', 0, $sock);

mysqli_query($p, "INSERT INTO posts VALUES ('hello', 'x')");
step('proc-plain');
mysqli_query($p, "INSERT INTO posts VALUES ('<script>alert(1)</script>', 'x')");
step('proc-query');
$db->query("UPDATE posts SET body = 'eval(base64_decode(1))' WHERE body = 'hello'");
step('obj-query');
mysqli_real_query($p, "INSERT INTO posts VALUES ('<script src=a>', 'x')");
step('proc-real');
$db->real_query("INSERT INTO posts VALUES ('fine', 'x')");
step('obj-real-plain');
$db->multi_query("SELECT 1; INSERT INTO posts VALUES ('a;b', 'x'); INSERT INTO posts VALUES ('<script>', 'y')");
do { if ($r = $db->store_result()) $r->free(); } while ($db->more_results() && $db->next_result());
step('obj-multi');
mysqli_multi_query($p, "SELECT '<script>'; SELECT 2");
do { if ($r = mysqli_store_result($p)) mysqli_free_result($r); } while (mysqli_more_results($p) && mysqli_next_result($p));
step('proc-multi-reads');
$db->query("SELECT * FROM posts WHERE body LIKE '%<script%'")->free();
step('obj-select');

$st = $db->prepare('INSERT INTO posts (body, title) VALUES (?, ?)');
$body = 'plain'; $title = 't';
$st->bind_param('ss', $body, $title);
$st->execute();
step('obj-stmt-plain');
$body = '<script>x</script>';
$st->execute();
step('obj-stmt-byref');
$st->execute(['eval(1)', 't']);
step('obj-stmt-array');
$ps = mysqli_prepare($p, 'UPDATE posts SET body = ? WHERE title = ?');
$b = 'eval(base64_decode(2))'; $t = 'x';
mysqli_stmt_bind_param($ps, 'ss', $b, $t);
mysqli_stmt_execute($ps);
step('proc-stmt');
$ps2 = mysqli_stmt_init($p);
mysqli_stmt_prepare($ps2, 'INSERT INTO posts VALUES (?, ?)');
mysqli_stmt_execute($ps2, ['ok', 'ok']);
step('proc-stmt-init-plain');
$ps3 = new mysqli_stmt($db, 'SELECT count(*) FROM posts WHERE body = ?');
$q = '<script>';
$ps3->bind_param('s', $q);
$ps3->execute();
$ps3->close();
step('stmt-select');
$db->execute_query('INSERT INTO posts VALUES (?, ?)', ['<script>z', 'z']);
step('obj-execute-query');
echo "COUNTS ", implode(' ', $steps), "\n";
$lines = file_exists($log) ? file($log, FILE_IGNORE_NEW_LINES) : [];
@unlink($log);
foreach ($lines as $l) echo preg_replace('/^\[[^]]*\] /', '', $l), "\n";
