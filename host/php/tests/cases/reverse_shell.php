<?php
// If the call ran it would print SHELL-RAN (the connection to port 9 fails).
try {
    system('bash -c "exec 3<>/dev/tcp/127.0.0.1/9" 2>/dev/null; echo SHELL-RAN');
} catch (OvraBlockedException $e) {
    echo "BLOCKED ", $e->getCode(), " ", $e->getMessage(), "\n";
}
system('echo hello-shell');
