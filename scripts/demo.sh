#!/usr/bin/env bash
# The main job end to end in a build tree's own Wine prefix: register the module, send the test
# pattern on channel 0, capture a frame of it through the camera source as PNG, show the bridge,
# unregister. Usage: demo.sh [BUILD_DIR] (default build/windows)
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-build/windows}
cd "$root"
if [ ! -f "$build/tools/bridgectl/bridgectl.exe" ]; then
  echo "demo: $build/tools/bridgectl/bridgectl.exe is missing; build the Windows target first (make windows)" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
tool_dir=$build/tools/bridgectl
out_dir=$build/demo
png=$out_dir/frame.png
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
"$here/wine-prefix.sh" "$WINEPREFIX" || { echo "demo: cannot create the Wine prefix $WINEPREFIX" >&2; exit 1; }
mkdir -p "$out_dir"
rm -f "$png"

bridgectl() { wine "$tool_dir/bridgectl.exe" "$@" </dev/null; }

# One wineserver for the whole run; Wine's services start now, detached from our output.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
send_pid=
registered=0
cleanup() {
  if [ -n "$send_pid" ] && kill -0 "$send_pid" 2>/dev/null; then kill "$send_pid" 2>/dev/null; wait "$send_pid" 2>/dev/null; fi
  if [ "$registered" = 1 ]; then bridgectl unregister >/dev/null 2>&1 || true; fi
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

step "bridgectl register"
bridgectl register || fail "registration failed"
registered=1

step "bridgectl send 0 6 (in the background)"
bridgectl send 0 6 >"$out_dir/send.log" 2>&1 &
send_pid=$!

step "bridgectl capture 0 ${png#"$root"/} 320 240"
capture_out=$(bridgectl capture 0 "$png" 320 240 2>&1)
capture_rc=$?
echo "$capture_out"
[ "$capture_rc" = 0 ] || fail "capture failed (exit $capture_rc)"

step "bridgectl status 0 (while sending)"
bridgectl status 0 || fail "status found no bridge on channel 0 while sending"

wait "$send_pid"
send_rc=$?
send_pid=
step "bridgectl send finished (exit $send_rc)"
cat "$out_dir/send.log"
[ "$send_rc" = 0 ] || fail "send failed (exit $send_rc)"

step "bridgectl unregister"
bridgectl unregister || fail "unregistration failed"
registered=0

size=$(sed -n 's/^captured \([0-9]*x[0-9]*\) .*/\1/p' <<<"$capture_out")
frames=$(sed -n 's/.*; \([0-9]*\) frames arrived.*/\1/p' <<<"$capture_out")
sent=$(sed -n 's/^sent \([0-9]*\) frames.*/\1/p' "$out_dir/send.log")
[ -s "$png" ] || fail "no PNG at $png"
step "summary"
echo "picture: $png"
echo "size:    $size ($(stat -c %s "$png") bytes of PNG)"
echo "frames:  $frames arrived at the camera until the first picture; $sent sent"
