<?php
// Code a snippets plugin evaluates on purpose; excused only in its own file.
try {
    eval('$tab = $_GET["tab"] ?? "none"; echo "TAB:$tab\n";');
} catch (OvraBlockedException $e) {
    echo "BLOCKED ", $e->getCode(), "\n";
}
