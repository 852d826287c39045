<?php
// Prepared PDO statements: the text comes at prepare, the values at execute
// (as an array, bound by value, bound by reference). Each step prints how
// many reports it gave; the reports are printed at the end.
$log = sys_get_temp_dir() . '/ovra-sql-' . getmypid() . '.log';
ini_set('error_log', $log);
function reports() {
  global $log;
  return file_exists($log) ? count(file($log)) : 0;
}
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE posts (body TEXT, title TEXT)');
$steps = [];
$n = reports();
$step = function ($name) use (&$steps, &$n) {
  $now = reports();
  $steps[] = "$name=" . ($now - $n);
  $n = $now;
};
$ins = $db->prepare('INSERT INTO posts VALUES (?, ?)');
$step('prepare');
$ins->execute(['hello', 'a title']);
$step('plain');
$ins->execute(['fine', '<script src=//x.example/a.js></script>']);
$step('array');
// The same content written again in this request (a post, then its
// revision): reported once in all.
$db->exec("INSERT INTO posts VALUES ('fine', '<script src=//x.example/a.js></script>')");
$step('again');
$named = $db->prepare('INSERT INTO posts (body, title) VALUES (:body, :title)');
$named->bindValue(':body', 'eval(base64_decode($_POST[1]))');
$named->bindValue(':title', 'plain');
$named->execute();
$step('bound');
$v = 'all fine';
$named->bindParam(':body', $v);
$named->bindValue(':title', 'plain');
$named->execute();
$step('byref-clean');
$v = '<script>alert(1)</script>';
$named->execute();
$step('byref');
$sel = $db->prepare('SELECT count(*) FROM posts WHERE body = ?');
$sel->execute(['<script>']);
$step('select');
$text = $db->prepare("UPDATE posts SET body = '<script>' WHERE title = ?");
$step('prepare-text');
$text->execute(['plain']);
$step('text');
echo "COUNTS ", implode(' ', $steps), "\n";
echo "ROWS ", $db->query('SELECT count(*) FROM posts')->fetchColumn(), "\n";
$lines = file_exists($log) ? file($log, FILE_IGNORE_NEW_LINES) : [];
@unlink($log);
foreach ($lines as $l) echo preg_replace('/^\[[^]]*\] /', '', $l), "\n";
