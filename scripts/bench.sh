#!/usr/bin/env bash
# Runs every benchmark program (of a native or a Windows build tree) and repeats their report lines (bench:, bench-info:, bench-failed:)
# at the end. Exits non-zero when any program failed (a benchmark whose work failed fails it).
set -uo pipefail
dir=${1:-build/native}
shift || true
shopt -s nullglob
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
failed=()
for b in "$dir"/bench/*/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  run=("$b")
  # Windows programs run under Wine, in a prefix of their own so that a test run that ends its
  # wineserver meanwhile cannot end them.
  case "$b" in *.exe) run=("$(dirname "$0")/wine-run.sh" "--prefix=$(cd "$dir" && pwd)/wineprefix-bench" "$b") ;; esac
  if ! "${run[@]}" "$@" 2>&1 | tee -a "$summary"; then
    failed+=("$(basename "$b")")
  fi
done
echo
grep -E '^bench(-info|-failed)?: ' "$summary" | awk '!(/^bench-info: each figure/ && seen++)'
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks failed: ${failed[*]}"
  exit 1
fi
