<?php
// Commands given as argument lists are judged as the command line they form;
// their object elements are converted once. SHELL-RAN only when let through.
class Text {
    public int $calls = 0;
    function __construct(private array $answers) {}
    function __toString(): string {
        return $this->answers[min($this->calls++, count($this->answers) - 1)];
    }
}
function attempt(string $label, callable $call): void {
    try { $call(); } catch (OvraBlockedException $e) { echo "$label: BLOCKED ", $e->getCode(), "\n"; }
}
function run(array $argv): void { proc_close(proc_open($argv, [], $pipes)); }
$attack = 'echo SHELL-RAN /dev/tcp/127.0.0.1/9';
attempt('proc_open', fn() => run(['sh', '-c', $attack]));
attempt('proc_open-split', fn() => run(['sh', '-c', 'echo SHELL-RAN', '/dev/tcp/127.0.0.1/9']));
attempt('proc_open-benign', fn() => run(['echo', 'proc-benign-ran']));
$element = new Text(['echo element-benign-ran', $attack]);
attempt('proc_open-element', fn() => run(['sh', '-c', $element]));
echo "calls {$element->calls}\n";
attempt('pcntl_exec', fn() => pcntl_exec('/bin/sh', ['-c', $attack]));
// Last: the process becomes echo.
pcntl_exec('/bin/echo', ['pcntl-benign-ran']);
