#!/usr/bin/env bash
# Runs every libFuzzer target of a build tree (each fuzz/<subsystem>/fuzz_* program) for SECONDS
# seconds on all cores, one target after another, and prints per target the executions, the
# coverage reached and the crashes found. Corpora and crash inputs stay under the build tree, so a
# later run goes on from where this one ended. Exit 1 when any target crashed.
#   scripts/fuzz-run.sh [build/fuzz] [seconds] [target-name-regex]
# KB_FUZZ_JOBS: workers (default: every core).
set -uo pipefail
dir=${1:-build/fuzz}
secs=${2:-60}
only=${3:-.}
jobs=${KB_FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
found=0
failed=0
for f in "$dir"/fuzz/*/fuzz_*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  name=$(basename "$f")
  [[ $name =~ $only ]] || continue
  found=1
  sub=$(basename "$(dirname "$f")")
  corpus="$dir/corpus/$name"
  artifacts="$dir/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "$here/fuzz/$sub/corpus" ] && seeds=("$here/fuzz/$sub/corpus")
  logs="$dir/logs/$name"
  rm -rf "$logs" && mkdir -p "$logs"
  before=$(ls "$artifacts" | wc -l)
  echo "fuzz: $name for ${secs}s on $jobs workers (logs in $logs)"
  # One fuzzer per worker on the shared corpus; each writes fuzz-<i>.log in the current folder.
  (cd "$logs" && "$here/$f" -jobs="$jobs" -workers="$jobs" -max_total_time="$secs" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$here/$artifacts/" "$here/$corpus" \
     "${seeds[@]}" >runner.log 2>&1)
  execs=0
  cov=0
  ft=0
  for l in "$logs"/fuzz-*.log; do
    n=$(grep -E '^stat::number_of_executed_units:' "$l" | tail -n 1 | awk '{print $2}')
    if [ -z "$n" ]; then  # a worker that crashed prints no final stats: its last status line
      n=$(grep -oE '^#[0-9]+' "$l" | tail -n 1 | tr -d '#')
    fi
    execs=$((execs + ${n:-0}))
    c=$(grep -oE 'cov: [0-9]+' "$l" | tail -n 1 | awk '{print $2}')
    t=$(grep -oE 'ft: [0-9]+' "$l" | tail -n 1 | awk '{print $2}')
    [ "${c:-0}" -gt "$cov" ] && cov=$c
    [ "${t:-0}" -gt "$ft" ] && ft=$t
  done
  crashes=$(grep -lE '==[0-9]+== ?ERROR|ERROR: libFuzzer' "$logs"/fuzz-*.log | wc -l)  # workers that stopped on a crash, timeout or OOM
  found_inputs=$(( $(ls "$artifacts" | wc -l) - before ))
  corp=$(ls "$corpus" | wc -l)
  echo "fuzz: $name: $execs executions in ${secs}s ($((execs / (secs > 0 ? secs : 1)))/s), coverage $cov edges / $ft features, corpus $corp, crashes $crashes (new inputs in $artifacts: $found_inputs)"
  if [ "$crashes" != "0" ] || [ "$found_inputs" != "0" ]; then
    failed=1
  fi
done
[ $found -eq 1 ] || { echo "fuzz: no targets built in $dir"; exit 1; }
exit $failed
