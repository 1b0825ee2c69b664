#!/usr/bin/env bash
# The agent's forwarding with its queue kept on disk (every batch flushed
# before it is sent) beside the same agent with the queue in memory only (no
# state folder), in the same run: quorixd forwarding 100,000 events of the
# frame test plug-in (1,000 items a cycle) into quorixevt over loopback TLS,
# timed from the agent's start until the sink wrote the last one.  Best of
# three alternating rounds: the machine is shared.
#   bench/forwarder_queue_bench.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build/default}/bin" && pwd)
work=$(mktemp -d)
sink=
agent=
trap 'kill -9 $sink $agent 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
events=100000

scripts/make-certs.sh "$work/certs" >/dev/null
mkdir -p "$work/sinkhome/etc"
printf 'CERTIFICATE %s\nPRIVATEKEY %s\nCACERTIFICATE %s\nSTATEFILE %s\n' "$work/certs/sink.pem" \
  "$work/certs/sink.key" "$work/certs/ca.pem" "$work/sink.state" > "$work/sinkhome/etc/quorixevt.conf"
out=$work/events.jsonl
: > "$out"
QUORIX_HOME=$work/sinkhome "$bin/quorixevt" 0 >> "$out" 2> "$work/sink.log" &
sink=$!
until grep -q "listening on port" "$work/sink.log" 2>/dev/null; do sleep 0.02; done
port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/sink.log" | head -1)

lines() { wc -l < "$out"; }
now() { date +%s.%N; }
best() { echo "if ($1 > $2) $1 else $2" | bc -l; }
# home: a fresh agent home; "disk" or "memory" (a file where the state folder would be).
make_home() {
  rm -rf "$1"
  mkdir -p "$1/etc"
  printf 'EVENTHOST localhost:%s\nPUBLICKEY %s\nPRIVATEKEY %s\nMODULE qx_frametest\nEVENTQUEUE 1000000\nEVENTQUEUEBYTES 1073741824\n' \
    "$port" "$work/certs/client.pem" "$work/certs/client.key" > "$1/etc/quorixd.conf"
  for i in $(seq 1 1000); do echo "WatchSample 's$i' objectname=S,numbered=1,limit=$((events / 1000))"; done \
    > "$1/etc/passive.conf"
  if [ "$2" = memory ]; then echo "no state folder" > "$1/var"; fi
}
timed() { # kind: events/s from the agent's start until the sink wrote them all
  local before start end
  make_home "$work/agent" "$1"
  before=$(lines)
  start=$(now)
  QUORIX_HOME=$work/agent QUORIX_TIME_SCALE=60000 "$bin/quorixd" > /dev/null 2> "$work/agent.log" &
  agent=$!
  until [ "$(lines)" -ge $((before + events)) ]; do sleep 0.005; done
  end=$(now)
  kill $agent; wait $agent || true
  agent=
  if [ "$1" = memory ]; then grep -q "kept in memory only" "$work/agent.log"; fi
  echo "$events / ($end - $start)" | bc -l
}
disk=0 memory=0
for round in 1 2 3; do
  memory=$(best "$memory" "$(timed memory)")
  disk=$(best "$disk" "$(timed disk)")
done
written=$(grep -c '"text":"s' "$out" || true)
printf '%-44s %10.0f events/s\n' "queue in memory only (no state folder)" "$memory" \
  "queue on disk, each batch flushed first" "$disk"
printf '%-44s %10.0f %%   (target >= 80 %%; machine load %s)\n' "on disk / in memory" \
  "$(echo "100 * $disk / $memory" | bc -l)" "$(cut -d' ' -f1 /proc/loadavg)"
echo "the sink wrote $written events in 6 rounds of $events"
kill $sink; wait $sink || true
sink=
