<?php
// Arguments of every kind and size reach the checks without harm.
class Loud {
    public static int $calls = 0;
    function __toString(): string { self::$calls++; return "x"; }
}
try { system(['echo', 'x']); } catch (TypeError $e) { echo "TypeError\n"; }
// The object is converted for trim() once, and trim() gets that string.
echo trim(new Loud()), " tostring=", Loud::$calls, "\n";
echo sprintf(str_repeat('%d', 12), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), "\n";
echo strlen(trim(str_repeat(" a", 100000))), "\n";
eval(str_repeat(' ', 2000000) . 'echo "big-eval\n";');
eval('');
echo trim("\0/dev/tcp/\0"), "|\n";
echo "HOSTILE-DONE\n";
