#!/usr/bin/env bash
# The bridge benchmark fails when a reader process dies mid-run: kills the first reader as soon as
# the benchmark says its readers are attached, then expects a non-zero exit, a line naming the
# dead reader and no figure for that run.
set -uo pipefail
bench=$1
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$bench" --benchmark_filter='^$' --process_runs=1 --process_seconds=2 >"$out" 2>"$err" &
bench_pid=$!
victim=
for _ in $(seq 1 600); do
  victim=$(sed -n 's/^bridge run: 1 of 1 readers attached, pids \([0-9]*\)$/\1/p' "$err" | head -n 1)
  [ -n "$victim" ] && break
  kill -0 "$bench_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$victim" ] || { echo "the benchmark never said its reader was attached"; cat "$err"; exit 1; }
kill -9 "$victim"
wait "$bench_pid"
status=$?
cat "$out"
[ "$status" -ne 0 ] || { echo "exit status 0 although a reader was killed"; exit 1; }
grep -q "^bench-failed: bridge_fps_1_reader reader process $victim was killed by signal 9" "$out" ||
  { echo "no failure line for the killed reader"; exit 1; }
if grep -q "^bench: bridge_fps_1_reader " "$out"; then echo "a figure was printed for the failed run"; exit 1; fi
echo "killed reader $victim: exit status $status"
