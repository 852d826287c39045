<?php
// One request under a rule install: the per-script rules (112) and the main
// image (102) must both be there. Prints "P112 M102" when both blocked.
$p = 'RAN';
try { exec('echo per-script', $out); } catch (OvraBlockedException $e) { $p = $e->getCode(); }
$m = 'RAN';
try { system('bash -c "exec 3<>/dev/tcp/127.0.0.1/9" 2>/dev/null'); } catch (OvraBlockedException $e) { $m = $e->getCode(); }
echo "P$p M$m\n";
