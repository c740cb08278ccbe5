#!/usr/bin/env bash
# The compiler checks the lock annotations: the probe builds with its rules kept and fails to
# build, for the analysis' reason, with one broken.
set -uo pipefail
cxx=$1 include=$2 probe=$3
flags=(-std=c++17 -fsyntax-only -Wthread-safety -Werror=thread-safety -I"$include")
"$cxx" "${flags[@]}" "$probe" || { echo "the probe with its rules kept does not build"; exit 1; }
if out=$("$cxx" "${flags[@]}" -DKB_BREAK_RULE "$probe" 2>&1); then
  echo "reading a guarded value without its lock was accepted"
  exit 1
fi
grep -q "requires holding mutex" <<<"$out" || { echo "refused, but not by the analysis:"; echo "$out"; exit 1; }
echo "refused: $(grep -m1 'requires holding' <<<"$out")"
