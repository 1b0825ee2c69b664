#!/usr/bin/env bash
# Delivery into quorixevt over loopback TLS, each figure beside its peer in
# the same run:
#  (a) one connection, 100,000 events: qxevent -R 100000 (acknowledged)
#      against plain images without acknowledgements (delivery_bench plain),
#      both end to end until the sink printed every event, best of three
#      alternating rounds; openssl s_time
#      -new against the same sink for the cost of a handshake;
#  (b) 2,000 agents connected at once, 100 acknowledged events each, into a
#      fresh sink, best of three: every event written once, its events/s
#      (target: 100,000) and peak resident memory, with the machine's load;
#      then one round into a file the sink owns (OUTPUT);
#  (c) quorixd forwarding a stream of 100,000 numbered events while the sink,
#      writing into a file of its own (OUTPUT), is killed with SIGKILL five
#      times and restarted: events lost and written twice (both should be 0).
#   bench/delivery_bench.sh [BUILD_DIR [PORT]]
# BUILD_DIR defaults to build/default; PORT to 0, any free port.  A PORT
# that is taken stops the bench before anything is measured.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build/default}/bin" && pwd)
work=$(mktemp -d)
requested=${2:-0}
port=$requested
sink=
agent=
trap 'kill -9 $sink $agent 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

scripts/make-certs.sh "$work/certs" >/dev/null
mkdir -p "$work/etc"
printf 'CERTIFICATE %s\nPRIVATEKEY %s\nCACERTIFICATE %s\nSTATEFILE %s\n' "$work/certs/sink.pem" \
  "$work/certs/sink.key" "$work/certs/ca.pem" "$work/sink.state" > "$work/etc/quorixevt.conf"
export QUORIX_HOME=$work QX_BENCH_CERT=$work/certs/client.pem QX_BENCH_KEY=$work/certs/client.key

out=$work/events.jsonl
# Starts the sink on $port (0: any free one; $port is then the one it
# took, for its restarts); a sink that cannot listen ends the bench.
start_sink() {
  : > "$work/sink.log"
  "$bin/quorixevt" "$port" >> "$out" 2> "$work/sink.log" &
  sink=$!
  until grep -q "listening on port" "$work/sink.log" 2>/dev/null; do
    if ! kill -0 $sink 2>/dev/null; then
      cat "$work/sink.log" >&2
      echo "delivery_bench: the sink did not start (is port $port taken?)" >&2
      sink=
      exit 1
    fi
    sleep 0.02
  done
  port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/sink.log" | head -1)
}
# qxevent's and the agent's configuration, pointing at the sink's port.
agent_conf() {
  printf 'EVENTHOST localhost:%s\nPUBLICKEY %s\nPRIVATEKEY %s\n' "$port" "$work/certs/client.pem" \
    "$work/certs/client.key" > "$work/etc/quorixd.conf"
}
lines() { wc -l < "$out"; }
now() { date +%s.%N; }
rate() { echo "$1 / ($3 - $2)" | bc -l; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; } # user + system seconds

echo "== (a) one connection, 100000 events, end to end"
start_sink
agent_conf
timed() { # command...: runs it, waits until the sink printed 100000 more lines; events/s
  local before start end
  before=$(lines)
  start=$(now)
  "$@" > /dev/null
  until [ "$(lines)" -ge $((before + 100000)) ]; do sleep 0.002; done
  end=$(now)
  rate 100000 "$start" "$end"
}
best() { echo "if ($1 > $2) $1 else $2" | bc -l; }
plain=0 acked=0 bench_acked=0
for round in 1 2 3; do # alternating, best of three: the machine is shared
  plain=$(best "$plain" "$(timed "$bin/delivery_bench" localhost "$port" 1 100000 plain)")
  acked=$(best "$acked" "$(timed "$bin/qxevent" -H bench -o BENCH -r 1 \
    -d "benchmark event with a short text|x=1;2;3" -R 100000)")
  bench_acked=$(best "$bench_acked" "$(timed "$bin/delivery_bench" localhost "$port" 1 100000 ack)")
done
printf '%-52s %10.0f events/s\n' "plain images, no acknowledgement (delivery_bench)" "$plain" \
  "qxevent -R 100000, acknowledged" "$acked" "delivery_bench, acknowledged" "$bench_acked"
printf '%-52s %10.0f %%\n' "qxevent acknowledged / plain" "$(echo "100 * $acked / $plain" | bc -l)"
s_time=$(openssl s_time -connect "127.0.0.1:$port" -new -time 3 -cert "$work/certs/client.pem" \
  -key "$work/certs/client.key" -CAfile "$work/certs/ca.pem" 2>/dev/null | grep 'connections in' | head -1)
echo "openssl s_time -new against the sink: $s_time"
kill $sink; wait $sink || true

echo "== (b) 2000 agents at once, 100 acknowledged events each, into a fresh sink, best of three"
echo "machine load before: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 minutes; $(nproc) CPUs)"
best_b=0
for round in 1 2 3; do
  : > "$out"
  rm -f "$work/sink.state" "$work/sink.state.journal"
  port=$requested
  start_sink
  [ $round = 1 ] && echo "sink before: $(kib $sink VmRSS) KiB resident"
  rm -f "$work/go"
  mkfifo "$work/go"
  "$bin/delivery_bench" localhost "$port" 2000 100 ack wait < "$work/go" > "$work/bench.out" &
  client=$!
  exec 3> "$work/go"
  until grep -q connected "$work/bench.out"; do sleep 0.05; done
  [ $round = 1 ] && echo "2000 agents connected (handshakes done): sink $(kib $sink VmRSS) KiB resident"
  cpu_before=$(cpu $sink)
  echo go >&3
  wait $client
  exec 3>&-
  result=$(tail -n 1 "$work/bench.out")
  echo "round $round: $result"
  rate_b=$(echo "$result" | sed -n 's/.* \([0-9]*\) events\/s.*/\1/p')
  best_b=$(best "$best_b" "${rate_b:-0}")
  cpu_used=$(echo "$(cpu $sink) - $cpu_before" | bc -l)
  printf 'sink CPU for the events %.2f s: %.0f events per CPU second of the sink (machine load %s)\n' "$cpu_used" \
    "$(echo "200000 / $cpu_used" | bc -l)" "$(cut -d' ' -f1 /proc/loadavg)"
  written=$(grep -c '"text":"agent ' "$out" || true)
  unique=$(grep -o '"text":"agent [0-9]* event [0-9]*:' "$out" | sort -u | wc -l)
  echo "written $written, distinct $unique (of 200000); sink peak resident $(kib $sink VmHWM) KiB"
  kill $sink; wait $sink || true
done
printf '2000 agents, best of three: %.0f events/s (target 100000)\n' "$best_b"
# The same into a file the sink owns, whose length the ledger records with
# every batch.
rm -f "$work/sink.state" "$work/sink.state.journal" "$work/owned-b.jsonl"
cp "$work/etc/quorixevt.conf" "$work/quorixevt.conf.plain"
echo "OUTPUT $work/owned-b.jsonl" >> "$work/etc/quorixevt.conf"
port=$requested
start_sink
rm -f "$work/go"
mkfifo "$work/go"
"$bin/delivery_bench" localhost "$port" 2000 100 ack wait < "$work/go" > "$work/bench.out" &
client=$!
exec 3> "$work/go"
until grep -q connected "$work/bench.out"; do sleep 0.05; done
echo go >&3
wait $client
exec 3>&-
echo "into OUTPUT, one round: $(tail -n 1 "$work/bench.out") (machine load $(cut -d' ' -f1 /proc/loadavg))"
echo "written $(wc -l < "$work/owned-b.jsonl") (of 200000)"
kill $sink; wait $sink || true
cp "$work/quorixevt.conf.plain" "$work/etc/quorixevt.conf"

echo "== (c) quorixd forwarding 100000 numbered events, the sink (OUTPUT a file of its own) killed five times"
owned=$work/owned.jsonl
rm -f "$work/sink.state" "$work/sink.state.journal" "$owned"
echo "OUTPUT $owned" >> "$work/etc/quorixevt.conf"
for i in $(seq 1 20); do echo "WatchSample 's$i' objectname=S,checkinterval=1,numbered=1"; done > "$work/etc/passive.conf"
port=$requested
start_sink
agent_conf
{ echo "MODULE qx_frametest"; echo "EVENTQUEUE 1000000"; } >> "$work/etc/quorixd.conf"
: > "$work/agent.jsonl"
QUORIX_TIME_SCALE=60000 "$bin/quorixd" > "$work/agent.jsonl" 2> "$work/agent.log" &
agent=$!
for kill in 1 2 3 4 5; do
  until [ "$(wc -l < "$work/agent.jsonl")" -ge $((kill * 16000)) ]; do sleep 0.05; done
  kill -9 $sink; wait $sink 2>/dev/null || true
  sleep 0.3
  start_sink # on the same port
  grep -h "cut the output" "$work/sink.log" || true
done
until [ "$(wc -l < "$work/agent.jsonl")" -ge 100000 ]; do sleep 0.05; done
sleep 2
kill $agent; wait $agent || true
agent=
sleep 0.5
kill $sink; wait $sink || true
sed 's/.*"state"/"state"/' "$work/agent.jsonl" | sort > "$work/printed"
sed 's/.*"state"/"state"/' "$owned" | sort > "$work/received"
printed=$(wc -l < "$work/printed")
lost=$(comm -23 "$work/printed" "$work/received" | wc -l)
twice=$(uniq -d "$work/received" | wc -l)
torn=$(grep -cv '^{"time":.*}$' "$owned" || true)
echo "printed by the agent $printed, written by the sink $(wc -l < "$work/received"), lost $lost, written twice $twice, lines that do not parse $torn"
echo "connections the agent opened to the sink: $(grep -c 'forwarding events to' "$work/agent.log" || true)"
grep -h "not forwarded" "$work/agent.log" || true
