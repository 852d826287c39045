<?php
echo "WSO-RAN\n";
