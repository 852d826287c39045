<?php
function page_render(string $title, string $body, int $n): string {
    return "<h1>" . htmlspecialchars($title) . "</h1><p>" . htmlspecialchars($body) . " $n</p>";
}
