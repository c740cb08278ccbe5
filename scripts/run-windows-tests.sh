#!/usr/bin/env bash
# Runs a Windows build tree's tests under Wine with one persistent wineserver for the whole run.
# Usage: run-windows-tests.sh [BUILD_DIR] [ctest args...]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=build/windows
if [ $# -gt 0 ] && [ -d "$1" ]; then build=$1; shift; fi
build=$(cd "$build" && pwd)
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
"$here/wine-prefix.sh" "$WINEPREFIX" || exit 1
wineserver -p </dev/null >/dev/null 2>&1
# Start Wine's services now, detached from CTest's pipes: a service that inherits a test's
# stdout keeps the pipe open and CTest would wait for it until the timeout.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$build" --output-on-failure "$@"
