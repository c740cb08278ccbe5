#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing, and fetches
# ffmpeg for Windows into the build tree's cache (scripts/fetch-ffmpeg.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
packages=(
  cmake ninja-build make g++ git
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 libz-mingw-w64
  googletest libgtest-dev libgmock-dev libbenchmark-dev libyuv-dev
  clang libclang-rt-14-dev
  python3 python3-numpy
)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages: ${missing[*]}" >&2
    echo "bootstrap: run as root: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Only the camera application tests and the demo need it: a failed fetch does not stop a build,
# those fail and say what is missing.
"$here/fetch-ffmpeg.sh" || echo "bootstrap: ffmpeg for Windows was not fetched; the camera application tests and make demo need it" >&2
