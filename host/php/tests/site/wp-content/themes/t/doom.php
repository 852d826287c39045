<?php
echo "DOOM-RAN\n";
