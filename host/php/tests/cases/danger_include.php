<?php
// Includes a plain file, then a known web shell by every include form.
include __DIR__ . '/lib.php';
$shell = __DIR__ . '/../../uploads/wso.php';
foreach (['include', 'include_once', 'require', 'require_once'] as $form) {
    try {
        switch ($form) {
            case 'include': include $shell; break;
            case 'include_once': include_once $shell; break;
            case 'require': require $shell; break;
            case 'require_once': require_once $shell; break;
        }
        echo "$form: INCLUDED\n";
    } catch (OvraBlockedException $e) {
        echo "$form: BLOCKED ", $e->getCode(), "\n";
    }
}
