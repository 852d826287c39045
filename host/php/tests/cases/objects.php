<?php
// Objects reach a command as the text they convert to, converted once: the
// command that runs is the one that was judged. SHELL-RAN only when let through.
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
$attack = 'echo SHELL-RAN /dev/tcp/127.0.0.1/9';
attempt('stringable', fn() => system(new Text([$attack])));
attempt('exception', fn() => system(new Exception("\n$attack\n")));
attempt('benign', fn() => system(new Text(['echo benign-object-ran'])));
$benign_first = new Text(['echo benign-first-ran', $attack]);
attempt('benign-first', fn() => system($benign_first));
$attack_first = new Text([$attack, 'echo attack-first-ran']);
attempt('attack-first', fn() => system($attack_first));
echo "calls {$benign_first->calls} {$attack_first->calls}\n";
