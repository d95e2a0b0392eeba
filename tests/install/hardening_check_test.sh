#!/usr/bin/env bash
# Every executable is built with the hardening flags: hardening-check (devscripts) on
# each ELF file given or found under the directories given. Skipped (77) where
# hardening-check is missing.
# Usage: hardening_check_test.sh PATH...
set -euo pipefail
command -v hardening-check >/dev/null || { echo "SKIP: no hardening-check"; exit 77; }
files=()
for path in "$@"; do
  if [[ -d $path ]]; then
    while IFS= read -r f; do files+=("$f"); done < <(find "$path" -type f -perm -u+x)
  elif [[ -f $path ]]; then
    files+=("$path")
  fi
done
checked=0
for f in "${files[@]}"; do
  [[ $(head -c 4 "$f" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
  # PIE, stack protector, fortify, RELRO and immediate binding are required. The code
  # is compiled for CET (-fcf-protection), but Debian 12's crt1.o carries no CET note,
  # so no executable linked on it is marked: that check cannot pass there.
  if ! hardening-check --nocfprotection "$f"; then
    echo "FAIL: $f lacks hardening"
    exit 1
  fi
  checked=$((checked + 1))
done
((checked > 0)) || { echo "FAIL: no executable found in $*"; exit 1; }
echo "$checked executables hardened"
