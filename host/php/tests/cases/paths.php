<?php
// Paths are judged as the script wrote them and as they resolve.
function attempt(string $label, callable $call): void {
    try { $call(); echo "$label: done\n"; }
    catch (OvraBlockedException $e) { echo "$label: BLOCKED ", $e->getCode(), "\n"; }
}
$up = str_repeat('../', 12);
attempt('include-traversal', fn() => include "{$up}etc/hostname");
attempt('read-traversal', fn() => file_get_contents("{$up}etc/hostname"));
attempt('include-environ', fn() => include '/proc/self/environ');
attempt('read-environ', fn() => file_get_contents('/proc/self/environ'));
// The process's own entries under another name: a doubled slash, a "."
// component, the pid, the thread's entry.
$pid = getmypid();
foreach (['slashes' => '/proc//self/environ', 'dot' => '/proc/./self/environ',
          'pid' => "/proc/$pid/environ", 'thread' => '/proc/thread-self/environ'] as $k => $p) {
    attempt("include-environ-$k", fn() => include $p);
    attempt("read-environ-$k", fn() => file_get_contents($p));
}
attempt('read-other-process', fn() => strlen(file_get_contents('/proc/1/stat')) > 0 || print("EMPTY\n"));
chdir('/proc');
attempt('read-environ-relative', fn() => file_get_contents('self/environ'));
attempt('read-environ-climbing', fn() => file_get_contents('sys/../self/./environ'));
chdir(__DIR__);
attempt('include-benign', fn() => include __DIR__ . '/wp-content/themes/t/lib.php');
attempt('read-benign', fn() => strlen(file_get_contents('/proc/self/status')) > 0 || print("EMPTY\n"));
