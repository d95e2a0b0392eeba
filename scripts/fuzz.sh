#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [--seconds N] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    *) break ;;
  esac
done

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELUN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find build-fuzz/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi

for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  seeds=()
  for dir in fuzz/seeds/"$t" fuzz/*/seeds/"$t"; do
    [[ -d $dir ]] && seeds+=("$dir")
  done
  echo "fuzzing $t for ${seconds}s"
  log=build-fuzz/$t.log
  # libFuzzer exits non-zero on a crash, a leak, a time-out or running out of memory.
  if ! build-fuzz/fuzz/"$t" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
      "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz target $t failed: see $log" >&2
    exit 1
  fi
  grep -E 'DONE' "$log" | tail -n 1 || tail -n 1 "$log"
done
