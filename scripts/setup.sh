#!/usr/bin/env bash
# Installs what the build needs and is not there yet (Debian 12 packages),
# and makes the demo's certificates (certs/, git-ignored) when missing.
#   scripts/setup.sh        build and test on Linux
#   scripts/setup.sh --ci   also the Windows cross build, Wine, the fuzzers and
#                           the packages (NSIS, lintian; adduser and systemd
#                           for installing the Debian package here)
# The first PCRE library: the system's libpcre3-dev where the release still
# has it; for the Windows build (--ci), and where the release has none,
# Debian's pcre3 source, fetched once into a cache folder by
# scripts/pcre-source.sh (which adds a deb-src entry when there is none).
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libpcre3-dev libssl-dev openssl libsystemd-dev
  systemd-journal-remote dbus pandoc man-db)
packages+=(pcregrep) # the peer of the log pattern benchmark
packages+=(nats-server libnats-dev) # the sink's NATS JetStream output and its tests
packages+=(libmicrohttpd-dev) # the metrics pages of the agent and the sink
packages+=(prometheus) # promtool checks the metrics pages in the tests
pcre_source=no
if [ "${1:-}" = "--ci" ]; then
  packages+=(g++-mingw-w64-x86-64-win32 mingw-w64-x86-64-dev wine wine64 clang libclang-rt-14-dev nsis lintian adduser systemd
    dpkg-dev)
  pcre_source=yes
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: run as root or install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # A release without the first PCRE library's packages builds it from source.
  available=()
  for p in "${missing[@]}"; do
    if [[ $p == libpcre3-dev || $p == pcregrep ]] && ! apt-cache show "$p" >/dev/null 2>&1; then
      echo "setup: $p is not in this release: PCRE is built from Debian's pcre3 source"
      pcre_source=yes
    else
      available+=("$p")
    fi
  done
  if [ $pcre_source = yes ]; then
    available+=(dpkg-dev) # apt-get source unpacks with dpkg-source
  fi
  $sudo apt-get install -y -q --no-install-recommends "${available[@]}"
fi

if [ $pcre_source = yes ]; then
  "$(dirname "$0")/pcre-source.sh"
fi

"$(dirname "$0")/make-certs.sh"
