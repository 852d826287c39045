<?php
echo "UPLOAD-RAN\n";
