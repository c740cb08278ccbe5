#!/usr/bin/env bash
# The main job end to end in a build tree's own Wine prefix: register the module, add a camera on
# channel 0 and show it in bridgectl's and ffmpeg's camera lists, send the test pattern on channel
# 0, capture a frame of it through the camera source as PNG with bridgectl and with ffmpeg, show
# the bridge, remove the camera, unregister. Usage: demo.sh [BUILD_DIR] (default build/windows)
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
ffmpeg_png=$out_dir/ffmpeg-frame.png
ffmpeg_exe=$root/build/cache/ffmpeg-win32-x64-4.1.0/ffmpeg.exe
if [ ! -f "$ffmpeg_exe" ]; then
  echo "demo: $ffmpeg_exe is missing; scripts/bootstrap.sh fetches it (make demo runs it)" >&2
  exit 1
fi
camera="Kestrune Bridge Video Source"
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
"$here/wine-prefix.sh" "$WINEPREFIX" || { echo "demo: cannot create the Wine prefix $WINEPREFIX" >&2; exit 1; }
mkdir -p "$out_dir"
rm -f "$png" "$ffmpeg_png"

bridgectl() { wine "$tool_dir/bridgectl.exe" "$@" </dev/null; }
ffmpeg() { wine "$ffmpeg_exe" -hide_banner -nostdin "$@" </dev/null; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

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

step "bridgectl camera add 0"
bridgectl camera add 0 || fail "could not add the camera"

step "bridgectl camera list"
bridgectl camera list || fail "camera list failed"

step "ffmpeg -f dshow -list_devices true -i dummy"
devices=$(ffmpeg -f dshow -list_devices true -i dummy 2>&1)
echo "$devices"
grep -q "\"$camera\"" <<<"$devices" || fail "ffmpeg does not list the camera \"$camera\""

step "bridgectl send 0 6 (in the background)"
bridgectl send 0 6 >"$out_dir/send.log" 2>&1 &
send_pid=$!

step "bridgectl capture 0 ${png#"$root"/} 320 240"
capture_out=$(bridgectl capture 0 "$png" 320 240 2>&1)
capture_rc=$?
echo "$capture_out"
[ "$capture_rc" = 0 ] || fail "capture failed (exit $capture_rc)"

step "ffmpeg: a frame of the camera \"$camera\" as ${ffmpeg_png#"$root"/}"
# The sixth frame: the first ones may still be black while the camera opens the bridge.
ffmpeg -f dshow -video_size 640x480 -pixel_format yuyv422 -i "video=$camera" \
  -vf "select=gte(n\,5)" -frames:v 1 -y "$(winpath "$ffmpeg_png")" 2>&1 | grep -E "Stream #|frame=" | tr '\r' '\n' | grep -v '^$'
[ -s "$ffmpeg_png" ] || fail "ffmpeg captured no frame"

step "bridgectl status 0 (while sending)"
bridgectl status 0 || fail "status found no bridge on channel 0 while sending"

wait "$send_pid"
send_rc=$?
send_pid=
step "bridgectl send finished (exit $send_rc)"
cat "$out_dir/send.log"
[ "$send_rc" = 0 ] || fail "send failed (exit $send_rc)"

step "bridgectl camera remove 0"
bridgectl camera remove 0 || fail "could not remove the camera"

step "bridgectl unregister"
bridgectl unregister || fail "unregistration failed"
registered=0

size=$(sed -n 's/^captured \([0-9]*x[0-9]*\) .*/\1/p' <<<"$capture_out")
frames=$(sed -n 's/.*; \([0-9]*\) frames arrived.*/\1/p' <<<"$capture_out")
sent=$(sed -n 's/^sent \([0-9]*\) frames.*/\1/p' "$out_dir/send.log")
[ -s "$png" ] || fail "no PNG at $png"
step "summary"
echo "picture: $png"
echo "ffmpeg:  $ffmpeg_png ($(stat -c %s "$ffmpeg_png") bytes of PNG, through the camera entry)"
echo "size:    $size ($(stat -c %s "$png") bytes of PNG)"
echo "frames:  $frames arrived at the camera until the first picture; $sent sent"
