<?php
echo "BEFORE\n";
try {
    include __DIR__ . '/doom.php';
} catch (Throwable $e) {
    echo "CAUGHT\n";
}
echo "AFTER\n";
