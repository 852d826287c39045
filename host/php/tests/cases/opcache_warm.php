<?php
// Puts the files named in the query (":"-separated) into opcache's cache
// without running them, and says whether opcache and its JIT are on.
$s = opcache_get_status(false);
echo "opcache ", $s && $s['opcache_enabled'] ? "on" : "off", " jit ", !empty($s['jit']['on']) ? "on" : "off", "\n";
foreach (array_filter(explode(':', $_SERVER['QUERY_STRING'] ?? '')) as $f) {
    opcache_compile_file($f);
    echo opcache_is_script_cached($f) ? "CACHED" : "NOT-CACHED", " ", basename($f), "\n";
}
