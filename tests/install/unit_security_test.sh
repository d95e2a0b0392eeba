#!/usr/bin/env bash
# velund's unit keeps its sandbox: systemd's own exposure score of the unit, offline,
# must stay at 3.0 or below. Skipped (77) where systemd-analyze is missing.
# Usage: unit_security_test.sh UNIT_FILE
set -euo pipefail
unit=$1
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
# The name must end in .service; the copy lives in a directory of its own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/velund.service"
report=$(systemd-analyze security --offline=true "$work/velund.service" 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for velund.service: \([0-9.]*\).*/\1/p' <<<"$report")
[[ -n $score ]] || { echo "$report"; echo "FAIL: no score"; exit 1; }
echo "velund.service exposure: $score"
if awk -v s="$score" 'BEGIN { exit !(s > 3.0) }'; then
  grep '✗' <<<"$report" || true
  echo "FAIL: exposure $score is above 3.0"
  exit 1
fi
