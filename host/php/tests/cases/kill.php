<?php
echo "BEFORE\n";
try {
    system('echo doom');
} catch (Throwable $e) {
    echo "CAUGHT\n";
}
echo "AFTER\n";
