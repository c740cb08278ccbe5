#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's own prefix, never the user's ~/.wine.
# Usage: wine-run.sh [--prefix=DIR] program.exe [args...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=${KB_WINEPREFIX:-$here/../build/windows/wineprefix}
case "${1:-}" in --prefix=*) prefix=${1#--prefix=}; shift ;; esac
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
"$here/wine-prefix.sh" "$WINEPREFIX"
exec wine "$@"
