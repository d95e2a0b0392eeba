#!/usr/bin/env bash
# Runs velun-bench-codec and prints each path's packets per second relative to the raw
# AES-GCM seal measured in the same run. Usage: bench/run-codec-bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build"/bench/velun-bench-codec --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 --benchmark_enable_random_interleaving=true >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
base = runs["BM_SealBaseline"]["packets_per_second"]
goals = {"BM_SendPath": 0.65, "BM_SendPathObfuscated": 0.85, "BM_ReceivePath": 0.65}
print(f"{'benchmark':24} {'packets/s':>12} {'ratio':>7} {'goal':>6} {'allocs/pkt':>10}")
for name, b in runs.items():
    pps = b["packets_per_second"]
    goal = goals.get(name)
    print(f"{name:24} {pps:12.0f} {pps / base:7.3f} {goal if goal else '':>6} {b['allocs_per_packet']:10.2f}")
PY
