<?php
// N calls of trim() with a harmless argument; prints the mean ns per call.
$n = (int)($argv[1] ?? 1000000);
$s = "hello world";
$t = hrtime(true);
for ($i = 0; $i < $n; $i++) {
    trim($s);
}
$t = hrtime(true) - $t;
printf("%.2f\n", $t / $n);
