<?php
// A web shell's eval of request input, with this worker's pid: "RAN" only when
// it was let through.
try {
    eval('$x = $_POST["cmd"] ?? "no-cmd";');
    echo "RAN ", getmypid(), "\n";
} catch (OvraBlockedException $e) {
    echo "BLOCKED ", $e->getCode(), " ", getmypid(), "\n";
}
