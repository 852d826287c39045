<?php
// A small page for the memory benchmark: an include and a few hooked calls.
include __DIR__ . '/page_lib.php';
$title = trim("  Hello  ");
$body = str_replace("world", "pool", "hello world");
eval('$n = 6 * 7;');
echo page_render($title, $body, $n), "\n";
