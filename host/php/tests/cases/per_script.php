<?php
try {
    exec('echo per-script', $out);
    echo "RAN ", implode(',', $out), "\n";
} catch (OvraBlockedException $e) {
    echo "BLOCKED ", $e->getCode(), "\n";
}
exec('echo other', $out2);
echo implode(',', $out2), "\n";
