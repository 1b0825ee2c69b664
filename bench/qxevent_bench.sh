#!/usr/bin/env bash
# qxevent -R N into quorixevt over loopback TLS: events per second end to end
# (every event received and printed by the sink), the sink's resident memory
# before and after, and beside it `openssl s_time -new` (full handshakes per
# second against the same sink) in the same run.
#   bench/qxevent_bench.sh [BUILD_DIR]     (default build/default; uses port 5011)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/default}/bin
work=$(mktemp -d)
trap 'kill $sink 2>/dev/null; wait $sink 2>/dev/null; rm -rf "$work"' EXIT

scripts/make-certs.sh "$work/certs" >/dev/null
mkdir -p "$work/etc"
printf 'EVENTHOST localhost\nPUBLICKEY %s\nPRIVATEKEY %s\n' "$work/certs/client.pem" "$work/certs/client.key" \
  > "$work/etc/quorixd.conf"
printf 'CERTIFICATE %s\nPRIVATEKEY %s\nCACERTIFICATE %s\n' "$work/certs/sink.pem" "$work/certs/sink.key" \
  "$work/certs/ca.pem" > "$work/etc/quorixevt.conf"
export QUORIX_HOME=$work

"$bin/quorixevt" > "$work/events.jsonl" 2> "$work/sink.log" &
sink=$!
until grep -q "listening on port" "$work/sink.log" 2>/dev/null; do sleep 0.05; done

rss() { awk '/VmRSS/ {print $2}' "/proc/$sink/status"; }
lines() { wc -l < "$work/events.jsonl"; }
now() { date +%s.%N; }

printf '%-44s %12s %14s %14s\n' "run" "events" "events/s" "sink RSS KiB"
printf '%-44s %12s %14s %14s\n' "sink started" "-" "-" "$(rss)"
for n in 10000 100000 100000; do
  before=$(lines)
  start=$(now)
  "$bin/qxevent" -H bench -o BENCH -r 1 -d "benchmark event with a short text|x=1;2;3" -R "$n"
  until [ "$(lines)" -ge $((before + n)) ]; do sleep 0.002; done
  end=$(now)
  printf '%-44s %12d %14.0f %14s\n' "qxevent -R $n (one connection, end to end)" "$n" \
    "$(echo "$n / ($end - $start)" | bc -l)" "$(rss)"
done

s_time=$(openssl s_time -connect 127.0.0.1:5011 -new -time 3 -cert "$work/certs/client.pem" \
  -key "$work/certs/client.key" -CAfile "$work/certs/ca.pem" 2>/dev/null | grep 'connections in' | head -1)
echo "openssl s_time -new against the sink: $s_time"
printf '%-44s %12s %14s %14s\n' "after s_time" "-" "-" "$(rss)"
