#!/usr/bin/env python3
"""gen_rules.py DIR N [EVERY]: writes a rule set of N detector rules into DIR for the
extension's benchmarks. Shapes as in mkbin_bench (regular expressions with
samples, literal prefixes, first characters); every rule names system, exec,
eval and include, and every EVERY-th rule (default 10; 0: none) also trim,
the function the overhead benchmark calls (so N / EVERY rules apply to it)."""
import os
import sys

d, n = sys.argv[1], int(sys.argv[2])
every = int(sys.argv[3]) if len(sys.argv) > 3 else 10
os.makedirs(d, exist_ok=True)
y = ["signs: 1",
     "preffix:",
     "  - e: [system, exec, shell_exec, passthru]",
     "  - c: [eval]",
     "  - u: [include, include_once, require, require_once]",
     "  - f: [fopen, file_put_contents]",
     "  - s: [trim, str_replace]",
     "danger:",
     "  - exec: [system, exec, shell_exec]",
     "groups:",
     "  - exec: [e, c]",
     "  - url: [u]",
     "  - file: [f]",
     "  - string_ops: [s]",
     "rules_group:"]
for g in range(1, 11):
    y += ["  - group:", f"      group_id: {g}", f"      group_name: group-{g}",
          "      app_name_id: 0", "      enabled: yes"]
y.append("rules:")
for i in range(1, n + 1):
    y += ["  - rule:", f"      id: {i}", f"      description: generated rule {i}"]
    k = i % 5
    if k == 0:
        y += [f"      detection: 'r:[\\s\\S]*?\\b(?:eval|assert)\\s*\\(\\s*(?:base64_decode|gzinflate)\\s*\\(\\s*.x{i}'",
              f"      check_right: 'eval(base64_decode(\"x{i}'", f"      check_wrong: 'echo x{i}'"]
    elif k == 1:
        y += [f"      detection: 'r:[\\s\\S]*?\\$_(?:GET|POST|REQUEST|COOKIE)\\[.?k{i}.?\\]'",
              f"      check_right: 'echo $_GET[\"k{i}\"]'"]
    elif k == 2:
        y += [f"      detection: 'r:(?i)[\\s\\S]*?union\\s+(?:all\\s+)?select\\s+.{{0,40}}from\\s+t{i}\\b'",
              f"      check_right: 'x UNION SELECT a FROM t{i} '", "      check_wrong: 'select 1'"]
    elif k == 3:
        y.append(f"      detection: 's:/etc/passwd{i}'")
    else:
        y.append(f"      detection: 'c:{chr(ord('A') + i % 26)}'")
    funcs = "system, exec, eval, include" + (", trim" if every and i % every == 0 else "")
    y += [f"      funcname: {funcs}", f"      level: {i % 7}", f"      group_id: {i % 10 + 1}",
          f"      action: {'BLOCK' if i % 3 == 0 else 'LOG'}"]
with open(os.path.join(d, "rules.yaml"), "w") as f:
    f.write("\n".join(y) + "\n")
