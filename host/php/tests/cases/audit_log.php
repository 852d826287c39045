<?php
system('echo audit trail');
echo "DONE\n";
