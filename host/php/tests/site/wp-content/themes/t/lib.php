<?php
echo "LIB-RAN\n";
