#!/usr/bin/env bash
# Runs every libFuzzer target of a build tree for a short time; fails on any crash.
set -euo pipefail
dir=${1:-build/fuzz}
secs=${KB_FUZZ_SECONDS:-5}
shopt -s nullglob
found=0
for f in "$dir"/fuzz/*/fuzz_*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  found=1
  echo "fuzz: $(basename "$f") for ${secs}s"
  corpus=$(mktemp -d)
  "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$corpus/" "$corpus" 2>&1 | tail -n 3
  rc=${PIPESTATUS[0]}
  rm -rf "$corpus"
  [ "$rc" -eq 0 ] || { echo "fuzz: $(basename "$f") failed ($rc)"; exit 1; }
done
[ $found -eq 1 ] || echo "fuzz: no targets built"
