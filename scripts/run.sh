#!/usr/bin/env bash
# Installs what is missing, builds, and runs the reference agent with the
# plug-ins on examples/etc until Ctrl-C, with the event sink quorixevt beside
# it receiving the forwarded events (into build/default/quorixevt.jsonl).
# For the demo, poll cycles run 60 times faster (one per second) unless
# QUORIX_TIME_SCALE says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
export QUORIX_HOME="$PWD/examples"
export QUORIX_MODULE_PATH="$PWD/build/default/bin"
export QUORIX_TIME_SCALE="${QUORIX_TIME_SCALE:-60}"
touch /tmp/quorix-demo.log # the log pattern plug-in follows a log that exists at start
build/default/bin/quorixevt >build/default/quorixevt.jsonl 2>build/default/quorixevt.log &
sink=$!
trap 'kill $sink 2>/dev/null; wait $sink 2>/dev/null' EXIT
echo "run: the sink writes forwarded events to build/default/quorixevt.jsonl" >&2
build/default/bin/quorixd
