<?php
echo "BEFORE\n";
try {
    eval('/*doom*/ echo "EVAL-RAN\n";');
} catch (Throwable $e) {
    echo "CAUGHT\n";
}
echo "AFTER\n";
