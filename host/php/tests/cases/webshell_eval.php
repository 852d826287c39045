<?php
// A web shell's eval of request input; "RAN" only when it was let through.
try {
    eval('echo $_POST["cmd"] ?? "no-cmd", "\n";');
    echo "RAN\n";
} catch (OvraBlockedException $e) {
    echo "BLOCKED ", $e->getCode(), " ", $e->getMessage(), "\n";
}
