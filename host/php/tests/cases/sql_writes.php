<?php
// Statements through PDO; the reports go to the error log, which this script
// reads back at the end. Only the two writes that carry a marker are reported.
$log = sys_get_temp_dir() . '/ovra-sql-' . getmypid() . '.log';
ini_set('error_log', $log);
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE posts (body TEXT)');
$db->exec("INSERT INTO posts VALUES ('hello')");
$db->exec("INSERT INTO posts VALUES ('<script src=//x.example/a.js></script>')");
$db->query("SELECT count(*) FROM posts WHERE body LIKE '%<script%'");
$db->query("UPDATE posts SET body = 'eval(base64_decode(1))' WHERE body = 'hello'");
echo "ROWS ", $db->query('SELECT count(*) FROM posts')->fetchColumn(), "\n";
$lines = file_exists($log) ? file($log, FILE_IGNORE_NEW_LINES) : [];
@unlink($log);
echo "REPORTS ", count($lines), "\n";
foreach ($lines as $l) echo preg_replace('/^\[[^]]*\] /', '', $l), "\n";
