<?php
declare(strict_types=1);
// Content rules see the whole content of a write, however far it is padded,
// in whatever form it is given, also under strict_types. A refused write
// leaves no file.
class Text { function __construct(private string $s) {} function __toString(): string { return $this->s; } }
$dir = __DIR__ . '/written';
@mkdir($dir);
function write(string $label, string $file, $data): void {
    try {
        file_put_contents($file, $data);
    } catch (OvraBlockedException $e) {
        echo "$label: BLOCKED ", $e->getCode(), "\n";
    }
    echo "$label: ", file_exists($file) ? "WRITTEN" : "absent", "\n";
    @unlink($file);
}
$code = '<?php echo "WRITE-RAN";';
foreach ([0, 1019, 1533, 5000, 100000] as $pad) {
    write("php-$pad", "$dir/a.php", str_repeat(' ', $pad) . $code);
    write("htaccess-$pad", "$dir/.htaccess", str_repeat('#', $pad) . "\nAddType application/x-httpd-php .png\n");
}
write('php-array', "$dir/a.php", [str_repeat("\n", 3000), '<?', 'php echo 1;']);
write('php-object', "$dir/a.php", new Text(str_repeat(' ', 2000) . $code));
write('benign-php', "$dir/b.php", str_repeat(' ', 5000) . 'plain text');
write('benign-htaccess', "$dir/.htaccess", str_repeat("#\n", 3000) . "Options -Indexes\n");
