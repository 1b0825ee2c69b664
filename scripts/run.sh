#!/usr/bin/env bash
# Installs what is missing, builds, and runs the reference agent with the
# plug-ins on examples/etc until Ctrl-C.  For the demo, poll cycles run 60
# times faster (one per second) unless QUORIX_TIME_SCALE says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
export QUORIX_HOME="$PWD/examples"
export QUORIX_MODULE_PATH="$PWD/build/default/bin"
export QUORIX_TIME_SCALE="${QUORIX_TIME_SCALE:-60}"
exec build/default/bin/quorixd
