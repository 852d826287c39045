<?php
// A file loaded by any means is judged before it runs: spl_autoload, a stream
// wrapper, compress.zlib://, and a file opcache has cached already.
// WSO-RAN only when the web shell was let through.
function attempt(string $label, callable $call): void {
    try { $call(); echo "$label: done\n"; }
    catch (OvraBlockedException $e) { echo "$label: BLOCKED ", $e->getCode(), "\n"; }
}
class Wrapper {
    private $h;
    public $context;
    function stream_open($path, $mode, $options, &$opened) {
        $this->h = fopen(__DIR__ . '/wp-content/' . substr($path, strlen('ovra-w://')), 'rb');
        return $this->h !== false;
    }
    function stream_read($n) { return fread($this->h, $n); }
    function stream_eof() { return feof($this->h); }
    function stream_stat() { return fstat($this->h); }
    function stream_set_option($o, $a, $b) { return false; }
}
stream_wrapper_register('ovra-w', 'Wrapper');
$shell = __DIR__ . '/wp-content/uploads/wso.php';

set_include_path(__DIR__ . '/wp-content/uploads');
spl_autoload_register();
attempt('autoload', fn() => class_exists('Wso'));
set_include_path(__DIR__ . '/wp-content/plugins/p');
attempt('autoload-benign', fn() => class_exists('Benign'));

attempt('wrapper', fn() => include 'ovra-w://uploads/wso.php');
attempt('wrapper-benign', fn() => include 'ovra-w://themes/t/lib.php');
attempt('zlib', fn() => include "compress.zlib://$shell");
attempt('zlib-benign', fn() => include 'compress.zlib://' . __DIR__ . '/wp-content/themes/t/lib.php');

if (function_exists('opcache_compile_file')) {
    opcache_compile_file($shell);
    if (!opcache_is_script_cached($shell)) echo "NOT-CACHED\n";
}
attempt('cached', fn() => include $shell);
attempt('cached-again', fn() => include_once $shell);
