#!/usr/bin/env bash
# Runs every benchmark program and repeats their "bench:" lines at the end.
set -euo pipefail
dir=${1:-build/native}
shopt -s nullglob
summary=$(mktemp)
for b in "$dir"/bench/*/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 2>&1 | tee -a "$summary"
done
echo
grep '^bench: ' "$summary" || true
rm -f "$summary"
