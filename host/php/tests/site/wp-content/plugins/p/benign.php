<?php
class Benign {}
echo "BENIGN-AUTOLOAD-RAN\n";
