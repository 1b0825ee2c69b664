#!/usr/bin/env bash
# The sink's NATS JetStream output beside its JSON lines, in the same run:
#  (a) 2,000 agents, 100 acknowledged events each, into one sink writing
#      JSON lines to a file of its own (OUTPUT): events/s, the sink's peak
#      memory;
#  (b) the same 2,000 agents, 1,000 through each of two sinks, into a
#      three-server JetStream cluster with a stream of three replicas:
#      events/s, the sinks' and the servers' memory, and the stream read back
#      (every event once);
#  (c) as (b) with one NATS server killed with SIGKILL during the run and
#      started again: events/s and the count.
# Target: (b) at least half of (a), and at least 50,000 events/s.
#   bench/nats_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build/default}/bin" && pwd)
nats_server=/usr/sbin/nats-server
[ -x "$nats_server" ] || { echo "nats_bench: $nats_server is missing (scripts/setup.sh installs it)" >&2; exit 1; }
work=$(mktemp -d)
pids=()
trap 'kill -9 "${pids[@]}" $(cat "$work"/*.pid 2>/dev/null) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
scripts/make-certs.sh "$work/certs" >/dev/null
export QX_BENCH_CERT=$work/certs/client.pem QX_BENCH_KEY=$work/certs/client.key
free_ports() { python3 -c 'import socket,sys
ss=[socket.socket() for _ in range(int(sys.argv[1]))]
[s.bind(("127.0.0.1",0)) for s in ss]
print(*[s.getsockname()[1] for s in ss])' "$1"; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }
cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; } # user + system seconds
replicas=${QX_BENCH_REPLICAS:-3}

read -r -a np < <(free_ports 6)
urls="nats://127.0.0.1:${np[0]},nats://127.0.0.1:${np[1]},nats://127.0.0.1:${np[2]}"
start_nats() { # index
  local i=$1
  "$nats_server" -c "$work/n$i.conf" > /dev/null 2>> "$work/n$i.log" &
  nats[$i]=$!
  echo $! > "$work/n$i.pid"
}
for i in 0 1 2; do
  cat > "$work/n$i.conf" <<EOF
server_name: n$i
listen: 127.0.0.1:${np[$i]}
jetstream { store_dir: "$work/store$i" }
cluster { name: bench, listen: 127.0.0.1:${np[$((i + 3))]},
          routes: [nats-route://127.0.0.1:${np[3]}, nats-route://127.0.0.1:${np[4]}, nats-route://127.0.0.1:${np[5]}] }
EOF
  start_nats $i
done
until grep -qh "metadata leader" "$work"/n*.log 2>/dev/null; do sleep 0.1; done

start_sink() { # name, extra configuration lines: the sink's pid in $sink, its port in $port
  local home=$work/$1
  mkdir -p "$home/etc" "$home/var"
  printf 'CERTIFICATE %s\nPRIVATEKEY %s\nCACERTIFICATE %s\nLISTEN 127.0.0.1:0\n%s\n' "$work/certs/sink.pem" \
    "$work/certs/sink.key" "$work/certs/ca.pem" "$2" > "$home/etc/quorixevt.conf"
  QUORIX_HOME=$home "$bin/quorixevt" > /dev/null 2> "$home/sink.log" &
  sink=$!
  pids+=($!)
  until grep -q "listening on port" "$home/sink.log" 2>/dev/null; do
    kill -0 $sink 2>/dev/null || { cat "$home/sink.log" >&2; exit 1; }
    sleep 0.05
  done
  port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$home/sink.log")
}
# Runs delivery_bench for each port given (AGENTS agents each) at once,
# after every agent connected; prints the total events/s.
run_agents() { # agents-per-sink port...
  local per=$1 k=0 start end clients=()
  shift
  for p in "$@"; do
    rm -f "$work/go$k"
    mkfifo "$work/go$k"
    "$bin/delivery_bench" 127.0.0.1 "$p" "$per" 100 ack wait < "$work/go$k" > "$work/bench$k.out" &
    clients+=($!)
    exec {fd}> "$work/go$k"
    eval "go_fd$k=$fd"
    k=$((k + 1))
  done
  for ((j = 0; j < k; j++)); do until grep -q connected "$work/bench$j.out"; do sleep 0.05; done; done
  start=$(now)
  for ((j = 0; j < k; j++)); do eval "echo go >&\$go_fd$j"; done
  [ -n "${during:-}" ] && $during
  for c in "${clients[@]}"; do wait "$c" || true; done
  end=$(now)
  for ((j = 0; j < k; j++)); do eval "exec {go_fd$j}>&-"; tail -n 1 "$work/bench$j.out" >&2; done
  echo "$per * $k * 100 / ($end - $start)" | bc -l
}

echo "== (a) 2000 agents x 100 acknowledged events into one sink's JSON lines (OUTPUT)"
start_sink json "OUTPUT $work/json/events.jsonl"
json_sink=$sink
json=$(run_agents 2000 "$port")
printf 'JSON lines: %.0f events/s; %s lines written; sink peak %s KiB\n' "$json" \
  "$(wc -l < "$work/json/events.jsonl")" "$(kib $json_sink VmHWM)"
kill $json_sink

echo "== (b) 2000 agents, 1000 through each of two sinks, into the three-server stream, $replicas replicas"
start_sink s1 "NATSURL $urls
NATSREPLICAS $replicas"
s1=$sink p1=$port
start_sink s2 "NATSURL $urls
NATSREPLICAS $replicas"
s2=$sink p2=$port
cpu_before="$(cpu $s1) $(cpu $s2) $(cpu ${nats[0]}) $(cpu ${nats[1]}) $(cpu ${nats[2]})"
nats_rate=$(run_agents 1000 "$p1" "$p2")
cpu_after="$(cpu $s1) $(cpu $s2) $(cpu ${nats[0]}) $(cpu ${nats[1]}) $(cpu ${nats[2]})"
echo "CPU seconds during (b): sinks and servers $(paste -d- <(tr ' ' '\n' <<< "$cpu_after") <(tr ' ' '\n' <<< "$cpu_before") | bc | tr '\n' ' ')(machine load $(cut -d' ' -f1 /proc/loadavg), $(nproc) CPUs)"
# What limits the rate: the processor time each event costs the sinks and
# the servers, and how many of the machine's CPUs that keeps busy.
cpu_used=$(paste -d- <(tr ' ' '\n' <<< "$cpu_after") <(tr ' ' '\n' <<< "$cpu_before") | bc | paste -sd+ | bc)
printf 'sinks and servers: %.0f microseconds of CPU per event, %.2f of %s CPUs busy at that rate\n' \
  "$(echo "$cpu_used * 1000000 / 200000" | bc -l)" "$(echo "$cpu_used * $nats_rate / 200000" | bc -l)" "$(nproc)"
# The two delivery_bench runs send the same texts: each text twice.
count_texts() { # from: "<lines> <texts not there exactly twice>"
  QUORIX_HOME=$work/s1 "$bin/quorixevt" --from-nats "$1" > "$work/read.jsonl"
  echo "$(wc -l < "$work/read.jsonl") $(grep -o '"text":"agent [0-9]* event [0-9]*:' "$work/read.jsonl" |
    sort | uniq -c | awk '$1 != 2' | wc -l)"
}
read -r in_stream odd < <(count_texts 1)
printf 'NATS stream: %.0f events/s (%.0f %% of JSON lines); %s events in the stream of 200000, %s not there once per run\n' \
  "$nats_rate" "$(echo "100 * $nats_rate / $json" | bc -l)" "$in_stream" "$odd"
echo "sinks peak $(kib $s1 VmHWM) and $(kib $s2 VmHWM) KiB; servers $(kib ${nats[0]} VmRSS), $(kib ${nats[1]} VmRSS), $(kib ${nats[2]} VmRSS) KiB resident"

echo "== (c) the same, one NATS server killed with SIGKILL 1 s into the run and started again"
kill_one() { (sleep 1; kill -9 "${nats[1]}"; sleep 2; start_nats 1) > /dev/null 2>&1 & }
during=kill_one
killed_rate=$(run_agents 1000 "$p1" "$p2")
during=
read -r new odd < <(count_texts $((in_stream + 1)))
printf 'with a server killed: %.0f events/s; %s new events in the stream (of 200000), %s not there once per run\n' \
  "$killed_rate" "$new" "$odd"
