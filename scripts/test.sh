#!/usr/bin/env bash
# Installs what is missing, builds everything and the Debian packages, runs every test
# (among them the packages installed and used as a user would), then runs each fuzz
# target briefly. Usage: scripts/test.sh [--fuzz-seconds N]
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=10
while (($#)); do
  case "$1" in
    --fuzz-seconds) fuzz_seconds=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
# The Debian packages, which the ctest InstalledSystem installs, uses and purges.
scripts/package.sh --out build/debs
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if ((fuzz_seconds > 0)); then
  scripts/fuzz.sh --seconds "$fuzz_seconds"
fi
echo "all tests passed"
