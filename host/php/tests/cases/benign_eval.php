<?php
eval('echo "hello from eval\n";');
echo "DONE\n";
