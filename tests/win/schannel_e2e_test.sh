#!/usr/bin/env bash
# qxevent.exe and quorixd.exe under Wine, on the Schannel transport, against
# the native sink quorixevt on loopback: events delivered and acknowledged,
# forwarded across the sink's death, the wrong certificates and an old TLS
# refused, a silent sink given up within the bound, the same exchange with
# openssl s_server.  Wine's programs write to files: a pipe can stay open
# behind Wine's helper processes.
#   schannel_e2e_test.sh NATIVE-BIN-DIR WINDOWS-BIN-DIR CERT-DIR
set -uo pipefail
native=$1 winbin=$2 certs=$3
if [ ! -x "$native/quorixevt" ]; then
  echo "FAIL: no native sink at $native/quorixevt (build the default preset first)"
  exit 1
fi
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d)
home=$work/home
mkdir -p "$home/etc"
sink_pid="" agent_pid="" ss_pid=""
# The sink's port: any free one at its first start, then kept for its
# restarts and for s_server, never the default 5011 (an installed sink or
# the demo's may listen there).
port=0
cleanup() {
  for pid in $sink_pid $agent_pid $ss_pid; do kill -s CONT "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
lines() { wc -l <"$1"; }
# Waits up to 15 s until FILE has N lines.
wait_lines() {
  for _ in $(seq 150); do [ "$(lines "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The configurations: the client's certificate and key (Wine sees this
# machine's files under Z:), and the sink's own certificate from DIR.
client_conf() { # cert key [more lines]
  printf 'EVENTHOST localhost:%s\nPUBLICKEY Z:%s\nPRIVATEKEY Z:%s\n%s' "$port" "$certs/$1" "$certs/$2" "${3:-}" \
    >"$home/etc/quorixd.conf"
}
sink_conf() { # dir
  printf 'CERTIFICATE %s/sink.pem\nPRIVATEKEY %s/sink.key\nCACERTIFICATE %s/ca.pem\nSTATEFILE %s/sink.state\n' \
    "$1" "$1" "$certs" "$work" >"$home/etc/quorixevt.conf"
}
start_sink() {
  local started
  started=$(grep -c "listening on port" "$work/sink.err" 2>/dev/null)
  QUORIX_HOME=$home "$native/quorixevt" "$port" >>"$work/sink.out" 2>>"$work/sink.err" &
  sink_pid=$!
  for _ in $(seq 100); do
    if [ "$(grep -c "listening on port" "$work/sink.err")" -gt "${started:-0}" ]; then
      port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/sink.err" | tail -n 1)
      return 0
    fi
    sleep 0.1
  done
  fail "the sink did not start: $(cat "$work/sink.err")"
}
stop_sink() {
  kill -s "${1:-TERM}" "$sink_pid"
  wait "$sink_pid" 2>/dev/null
  sink_pid=""
}
qxevent() {
  QUORIX_HOME=Z:$home wine "$winbin/qxevent.exe" "$@" >"$work/q.out" 2>"$work/q.err"
}
# Windows writes text with CR LF line ends.
text_of() { tr -d '\r' <"$1"; }
expect_exit() { # code stderr what
  [ "$rc" -eq "$1" ] || fail "$3: exit $rc, expected $1 ($(text_of "$work/q.err"))"
  [ "$(text_of "$work/q.err")" = "$2" ] || fail "$3: said '$(text_of "$work/q.err")'"
}
touch "$work/sink.out" "$work/sink.err"

echo "== three events, acknowledged"
sink_conf "$certs"
start_sink
client_conf client.pem client.key
qxevent -H web01 -o DISK -r 2 -d "disk full" -R 3
rc=$?
expect_exit 0 "" "qxevent -R 3"
[ "$(grep -c '"host":"web01","state":2,"flags":0,"object":"DISK","text":"disk full"}$' "$work/sink.out")" -eq 3 ] ||
  fail "the sink wrote: $(cat "$work/sink.out")"

echo "== a PKCS#12 file as the certificate"
client_conf client.p12 client.key
qxevent -o P12 -d "from a PKCS#12 file"
rc=$?
expect_exit 0 "" "PKCS#12"
grep -q '"object":"P12","text":"from a PKCS#12 file"' "$work/sink.out" || fail "no PKCS#12 event"

echo "== a client certificate the sink's CA did not sign"
client_conf other/client.pem other/client.key
qxevent -o X -d refused
rc=$?
expect_exit 3 "Failed to connect to event sink." "a stranger's certificate"
grep -q "certificate verify failed" "$work/sink.err" || fail "the sink logged no refusal: $(cat "$work/sink.err")"

echo "== the agent forwards, and the sink killed and restarted loses nothing"
client_conf client.pem client.key "MODULE qx_netcomm
EVENTTIMEOUT 2000
"
# A port where nothing listens: an event every check, 60 ms apart.
echo "CheckNetComm 'localhost' objectname=PORT1,checkport=1,checkinterval=1" >"$home/etc/passive.conf"
before=$(lines "$work/sink.out")
QUORIX_TIME_SCALE=1000 QUORIX_HOME=Z:$home wine "$winbin/quorixd.exe" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
wait_lines "$work/sink.out" $((before + 15)) || fail "forwarded: $(tail -3 "$work/agent.err")"
stop_sink KILL
sleep 0.5
start_sink
wait_lines "$work/sink.out" $((before + 30)) || fail "forwarded after the restart: $(tail -3 "$work/agent.err")"
kill -s INT "$agent_pid"
for _ in $(seq 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$agent_pid" 2>/dev/null && fail "the agent did not stop within 10 s"
wait "$agent_pid" 2>/dev/null
agent_pid=""
sleep 0.5 # the sink writes what the agent's close delivered
from_state() { sed -n 's/.*\("state":\)/\1/p'; }
printed=$(text_of "$work/agent.out" | from_state)
received=$(tail -n +$((before + 1)) "$work/sink.out" | from_state)
[ "$(echo "$printed" | wc -l)" -ge 30 ] || fail "the agent printed $(echo "$printed" | wc -l) events"
[ "$printed" = "$received" ] || fail "printed and received differ: $(diff <(echo "$printed") <(echo "$received") | head)"
grep -q "were not forwarded" "$work/agent.err" && fail "events lost: $(cat "$work/agent.err")"

echo "== a sink whose certificate comes from another CA"
stop_sink
sink_conf "$certs/other"
start_sink
client_conf client.pem client.key
qxevent -o X -d refused
rc=$?
expect_exit 3 "Failed to connect to event sink." "another CA's sink"

echo "== a sink that never answers"
client_conf client.pem client.key "EVENTTIMEOUT 1000
"
kill -s STOP "$sink_pid" # its port still accepts connections
start=$(now_ms)
qxevent -o X -d silence
rc=$?
took=$(($(now_ms) - start))
expect_exit 3 "Failed to connect to event sink." "a frozen sink"
[ "$took" -ge 900 ] && [ "$took" -lt 5000 ] || fail "gave up after $took ms, bound 1000 ms"

echo "== the agent stops at once while the sink never answers"
client_conf client.pem client.key "MODULE qx_netcomm
" # the default bound, 30 s: only the stop can end the wait
QUORIX_TIME_SCALE=1000 QUORIX_HOME=Z:$home wine "$winbin/quorixd.exe" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
wait_lines "$work/agent.out" 10 || fail "the agent printed no events: $(cat "$work/agent.err")"
start=$(now_ms)
kill -s INT "$agent_pid"
for _ in $(seq 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
took=$(($(now_ms) - start))
[ "$took" -lt 3000 ] || fail "the agent took $took ms to stop: $(cat "$work/agent.err")"
grep -q "events were not forwarded" "$work/agent.err" || fail "the agent did not count what it kept"
wait "$agent_pid" 2>/dev/null
agent_pid=""
kill -s CONT "$sink_pid"
stop_sink

# openssl s_server on the sink's port, given OPTIONS; it sends the client
# what is written to descriptor 3 (quiet: no byte of it is a command).
start_s_server() { # options...
  rm -f "$work/hold"
  mkfifo "$work/hold"
  openssl s_server -accept "$port" "$@" -cert "$certs/sink.pem" -key "$certs/sink.key" -CAfile "$certs/ca.pem" \
    -Verify 1 -naccept 1 -quiet <"$work/hold" >"$work/ss.out" 2>"$work/ss.err" &
  ss_pid=$!
  exec 3>"$work/hold"
  for _ in $(seq 100); do ss -ltn "sport = :$port" | grep -q LISTEN && break; sleep 0.1; done
}
stop_s_server() {
  exec 3>&-
  kill "$ss_pid" 2>/dev/null
  wait "$ss_pid" 2>/dev/null
  ss_pid=""
}

echo "== the acknowledgement exchange with another TLS server"
client_conf client.pem client.key "EVENTTIMEOUT 1000
"
# acknowledgement written to the client (printf escapes), exit code, message,
# least wait in ms
while IFS='|' read -r ack code message least; do
  start_s_server
  printf "$ack" >&3
  start=$(now_ms)
  qxevent -o X -d "to s_server"
  rc=$?
  took=$(($(now_ms) - start))
  expect_exit "$code" "$message" "acknowledgement '$ack'"
  [ "$took" -ge "$least" ] && [ "$took" -lt 5000 ] || fail "acknowledgement '$ack': $took ms"
  grep -q "QXH1" "$work/ss.out" || fail "no hello: $(head -c 200 "$work/ss.out")"
  stop_s_server
done <<'CASES'
QXK1\000\000\000\000\000\000\000\001|0||0
|3|Failed to write event data.|900
QXK1\000\000\000\000\000\000\000\002|3|Failed to write event data.|0
QXE1\000\000\000\000\000\000\000\001|3|Failed to write event data.|0
CASES

echo "== a sink that speaks nothing newer than TLS 1.1"
start_s_server -tls1_1 -cipher DEFAULT@SECLEVEL=0
client_conf client.pem client.key
qxevent -o X -d "too old"
rc=$?
# Wine's TLS library adds a line of its own before the message.
[ "$rc" -eq 3 ] && [ "$(text_of "$work/q.err" | tail -n 1)" = "Failed to connect to event sink." ] ||
  fail "a TLS 1.1 sink: exit $rc, said '$(text_of "$work/q.err")'"
stop_s_server

[ "$failures" -eq 0 ] && echo "PASS" || echo "FAIL ($failures)"
exit $((failures > 0))
