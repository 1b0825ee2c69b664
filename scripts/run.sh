#!/usr/bin/env bash
# Installs what is missing, builds, and runs the reference agent with the
# plug-ins on examples/etc until Ctrl-C.  QUORIX_TIME_SCALE=60 makes a
# one-minute poll cycle last one second.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
export QUORIX_HOME="$PWD/examples"
export QUORIX_MODULE_PATH="$PWD/build/default/bin"
exec build/default/bin/quorixd
