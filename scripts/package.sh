#!/usr/bin/env bash
# Builds the Debian package (build/default/quorix_*.deb, by CPack) and the
# Windows installer (build/mingw/quorix-*-setup.exe, by NSIS from the mingw
# build).  scripts/package.sh deb | windows  builds only one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
scripts/setup.sh --ci
if [ "$what" != windows ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default
  rm -f build/default/quorix_*.deb
  (cd build/default && cpack -G DEB)
fi
if [ "$what" != deb ]; then
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw --target installer
  ls build/mingw/quorix-*-setup.exe
fi
