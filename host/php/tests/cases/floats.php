<?php
// Numbers are judged as PHP prints them, at any precision.
function attempt(string $label, callable $call): void {
    try { echo "$label: ", $call(), "\n"; }
    catch (OvraBlockedException $e) { echo "$label: BLOCKED ", $e->getCode(), "\n"; }
}
attempt('tiny', fn() => strlen(trim(1e-300)));
attempt('plain', fn() => trim(1.5));
attempt('integer', fn() => trim(PHP_INT_MIN));
