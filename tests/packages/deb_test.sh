#!/usr/bin/env bash
# The Debian package as an administrator meets it, on this machine: build it
# from build/default, lintian, install, run the installed agent from its
# installed paths for a few accelerated cycles, reinstall over an edited
# conffile, remove, purge.  Runs as root (through sudo when started as
# another user); purges the package (and the quorix user when it made it) on
# the way out.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() { echo "deb_test: FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" || fail "$what"; echo "deb_test: ok: $what"; }

[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@" # dpkg -i
[ -z "$(dpkg-query -W -f='${Version}' quorix 2>/dev/null)" ] || fail "quorix is installed (or its configuration left) already"
[ ! -e /etc/quorix ] || fail "/etc/quorix exists already"
had_user=$(getent passwd quorix >/dev/null && echo yes || echo no)
work=$(mktemp -d)
cleanup() {
  [ -z "${sink:-}" ] || kill "$sink" 2>/dev/null || true
  dpkg -P quorix >/dev/null 2>&1 || true
  rm -rf /etc/quorix/certs
  rmdir /etc/quorix 2>/dev/null || true
  [ "$had_user" = yes ] || deluser --system quorix >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

scripts/package.sh deb >"$work/build.log" 2>&1 || fail "package build: $(tail -n 20 "$work/build.log")"
deb=$(ls build/default/quorix_*.deb)
echo "deb_test: built $deb"
check "lintian passes (overrides: packaging/debian/lintian-overrides)" lintian --fail-on error,warning "$deb"

export DEBIAN_FRONTEND=noninteractive
dpkg -i "$deb" </dev/null >/dev/null
check "programs in /usr/bin" test -x /usr/bin/quorixd -a -x /usr/bin/qxevent -a -x /usr/bin/quorixevt
moduledir=$(dirname "$(dpkg -L quorix | grep '/qx_dir.so$')")
check "plug-ins in the private folder $moduledir" test -f "$moduledir/qx_log.so" -a -f "$moduledir/comm_openssl.so"
check "the production configuration is the package's conffiles in /etc/quorix" \
  diff <(printf '/etc/quorix/%s\n' logpcre.rules passive.conf quorixd.conf quorixevt.conf) \
       <(dpkg-query -W -f='${Conffiles}\n' quorix | awk 'NF {print $1}' | sort)
check "the installed passive.conf is the production one, not the demo's" \
  bash -c '! grep -q quorix-demo /etc/quorix/passive.conf && grep -q "^WatchLog ./var/log/dpkg.log" /etc/quorix/passive.conf'
check "the installed certificates are named under /etc/quorix/certs" \
  bash -c 'grep -q "^PUBLICKEY certs/client.pem" /etc/quorix/quorixd.conf && grep -q "^CERTIFICATE certs/sink.pem" /etc/quorix/quorixevt.conf'

check "user quorix may read the system's logs" bash -c 'id -nG quorix | grep -qw adm'
for unit in quorixd quorixevt; do
  check "$unit.service verifies" systemd-analyze verify --man=no "/lib/systemd/system/$unit.service"
done

# The installed agent, as the unit runs it: user quorix, no QUORIX_HOME, the
# configuration of /etc/quorix and the plug-ins of the private folder.
# Passes of 0.1 s: the log plug-in checks every 0.5 s, the process plug-in
# takes its first snapshot after 3.3 s.
(cd / && QUORIX_TIME_SCALE=600 timeout -s TERM 6 runuser -u quorix -- env -u QUORIX_HOME -u QUORIX_MODULE_PATH \
  QUORIX_TIME_SCALE=600 /usr/bin/quorixd >"$work/events" 2>"$work/log") || [ $? -eq 124 ] || fail "quorixd failed: $(cat "$work/log")"
sed 's/^/deb_test: log: /' "$work/log" | grep -E 'modules running|cannot' || true
check "quorixd started every module of /etc/quorix/quorixd.conf from $moduledir" \
  bash -c "grep -q 'module qx_log started ($moduledir/qx_log.so)' '$work/log' && grep -Eq ' ([0-9]+) of \1 modules running' '$work/log'"
check "the missing client certificate is named where the package expects it" \
  grep -q 'cannot read the certificate /etc/quorix/certs/client.pem' "$work/log"
check "quorixd stopped on SIGTERM" grep -q stopping "$work/log"
check "events of the installed configuration: the package log, the agent's own process" \
  bash -c "grep -q '\"object\":\"DPKGLOG\"' '$work/events' && grep -q '\"object\":\"QUORIXD\"' '$work/events'"
check "a few cycles ran" test "$(grep -c '"object":"DPKGLOG"' "$work/events")" -ge 3
(cd / && env -u QUORIX_HOME -u QUORIX_MODULE_PATH /usr/bin/quorixd call qx_log curinterval >"$work/reply" 2>"$work/log")
check "quorixd call from the installed paths" \
  bash -c "[ \"\$(cat '$work/reply')\" = 0 ] && grep -q 'Watching log /var/log/dpkg.log' '$work/log'"

# Forwarding between the installed programs, with certificates under
# /etc/quorix/certs named by paths relative to /etc/quorix.
scripts/make-certs.sh /etc/quorix/certs >/dev/null
chgrp quorix /etc/quorix/certs/*.key
chmod 640 /etc/quorix/certs/*.key
sed -i 's|^PUBLICKEY .*|PUBLICKEY certs/client.pem|; s|^PRIVATEKEY .*|PRIVATEKEY certs/client.key|' /etc/quorix/quorixd.conf
sed -i 's| \.\./certs/| certs/|' /etc/quorix/quorixevt.conf
(cd / && exec runuser -u quorix -- env -u QUORIX_HOME /usr/bin/quorixevt >"$work/sink" 2>"$work/sinklog") &
sink=$!
listening() { grep -q 'listening on port 5011' "$work/sinklog"; }
for _ in $(seq 50); do listening && break; sleep 0.1; done
check "the installed sink listens with its certificates" listening
(cd / && QUORIX_TIME_SCALE=600 timeout -s TERM 4 runuser -u quorix -- env -u QUORIX_HOME -u QUORIX_MODULE_PATH \
  QUORIX_TIME_SCALE=600 /usr/bin/quorixd >/dev/null 2>"$work/log") || [ $? -eq 124 ] || fail "quorixd failed: $(cat "$work/log")"
kill "$sink"
wait "$sink" || true
check "the installed agent forwarded its events to the installed sink" grep -q '"object":"DPKGLOG"' "$work/sink"

# Reinstalling (the upgrade path of the maintainer scripts) keeps an edit.
echo "WatchDir '/var/tmp' objectname=EDITED,checkinterval=1" >>/etc/quorix/passive.conf
dpkg -i "$deb" </dev/null >/dev/null
check "reinstall kept the edited conffiles" \
  bash -c 'grep -q EDITED /etc/quorix/passive.conf && grep -q "^PUBLICKEY certs/" /etc/quorix/quorixd.conf'
check "no conffile copies left beside it" bash -c '! ls /etc/quorix | grep -q dpkg'

dpkg -r quorix >/dev/null
check "remove took the programs" test ! -e /usr/bin/quorixd -a ! -e "$moduledir"
check "remove kept the configuration" grep -q EDITED /etc/quorix/passive.conf
dpkg -P quorix >/dev/null
check "purge took the configuration, not the administrator's own files" \
  bash -c 'test ! -e /etc/quorix/passive.conf -a ! -e /etc/quorix/quorixd.conf -a -f /etc/quorix/certs/ca.pem'
rm -r /etc/quorix
check "purge left no package state" bash -c '! dpkg-query -W quorix >/dev/null 2>&1'
echo "deb_test: passed"
