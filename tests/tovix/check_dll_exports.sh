#!/usr/bin/env bash
# Usage: check_dll_exports.sh OBJDUMP DLL NAME...
# Fails unless DLL exports exactly the given names (by name) and imports only KERNEL32 and msvcrt.
set -euo pipefail
objdump=$1 dll=$2
shift 2
out=$("$objdump" -p "$dll")
names=$(printf '%s\n' "$out" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
want=$(printf '%s\n' "$@" | sort)
if [ "$names" != "$want" ]; then
  echo "exports: ${names:-none}; expected: $want"
  exit 1
fi
imports=$(printf '%s\n' "$out" | sed -n 's/^.*DLL Name: //p')
if printf '%s\n' "$imports" | grep -viqE '^(kernel32|msvcrt)\.dll$'; then
  echo "imports: $imports"
  exit 1
fi
echo "exports $names; imports $(echo $imports)"
