#!/usr/bin/env bash
# Fails when a Windows output of the build tree imports a DLL that is not part of Windows
# (a MinGW runtime DLL, say): every output must run on a bare system with what lies beside it.
set -euo pipefail
dir=${1:?build dir}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
allowed='^(kernel32|user32|gdi32|advapi32|ole32|oleaut32|msvcrt|ntdll|shell32|shlwapi|winmm|uuid|ws2_32|version|bcrypt|rpcrt4|comctl32|comdlg32|windowscodecs|api-ms-win-[a-z0-9-]+)\.dll$'
shopt -s globstar nullglob
count=0
bad=0
for f in "$dir"/**/*.exe "$dir"/**/*.dll "$dir"/**/*.ax; do
  # Wine prefixes (the tests' and the benchmarks') hold Wine's programs, not ours.
  case "$f" in "$dir"/wineprefix*/*) continue ;; esac
  count=$((count + 1))
  while read -r dll; do
    # One of our own libraries is fine where it lies beside the program that imports it.
    if [[ ${dll,,} =~ ^kestrune_[a-z0-9_]+\.dll$ ]] && [ -f "$(dirname "$f")/$dll" ]; then
      continue
    fi
    if ! [[ ${dll,,} =~ $allowed ]]; then
      echo "$f imports $dll"
      bad=1
    fi
  done < <("$objdump" -p "$f" | sed -n 's/^\s*DLL Name: //p')
done
[ "$count" -gt 0 ] || { echo "no Windows outputs under $dir"; exit 1; }
echo "$count outputs checked"
exit $bad
