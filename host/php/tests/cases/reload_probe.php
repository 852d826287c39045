<?php
// Prints this worker's pid and whether the probe eval was let through.
try {
    eval('$probe = "reload-probe";');
    echo "RAN ", getmypid(), "\n";
} catch (OvraBlockedException $e) {
    echo "BLOCKED ", $e->getCode(), " ", getmypid(), "\n";
}
