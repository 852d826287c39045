#!/usr/bin/env bash
# run_cases.sh SCRIPT FIXTURES: runs the dependency check SCRIPT on each planted
# tree under FIXTURES and checks its exit status and what it names. One row per
# case: fixture, extra arguments, expected status, a text the output must hold.
set -uo pipefail
script=$1
fixtures=$2
failures=0
while IFS='|' read -r name args want text; do
  [ -n "$name" ] || continue
  # shellcheck disable=SC2086
  out=$("$script" $args "$fixtures/$name/runtime" 2>&1)
  status=$?
  if [ "$status" != "$want" ]; then
    echo "FAIL $name $args: status $status, want $want"; echo "$out"; failures=$((failures + 1))
  elif ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name $args: output lacks '$text'"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $name $args"
  fi
done <<'CASES'
pointer-loop||1|runtime/hooks/registry -> runtime/engine/judge: names ovra_engine_judge
pointer-loop||1|units in one loop: runtime/engine/judge runtime/hooks/registry
pointer-loop||1|folders in one loop: runtime/engine runtime/hooks
internal-pointer-loop||1|runtime/hooks/registry -> runtime/engine/judge: names engine_judge
folder-loop||1|folders in one loop: runtime/high runtime/low
clean||0|no dependency loop among 2 runtime units in 2 folders
pointer-loop|--ignore runtime/hooks/registry:runtime/engine/judge|0|no dependency loop
clean|--ignore runtime/hooks/registry:runtime/engine/judge|2|ignored edge runtime/hooks/registry -> runtime/engine/judge does not exist
CASES
[ "$failures" -eq 0 ]
