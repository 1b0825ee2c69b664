#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh Wine prefix: silent install,
# the files, the service "quorixd" registered, started and stopped through
# the service control manager (sc, net), a silent upgrade that keeps the
# edited configuration, and the uninstaller.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() { echo "nsis_wine_test: FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" || fail "$what"; echo "nsis_wine_test: ok: $what"; }
# Polls a condition for up to 20 s: the service manager and the uninstaller
# work on their own time.
eventually() { local i; for i in $(seq 100); do "$@" && return 0; sleep 0.2; done; return 1; }

export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d)
export WINEPREFIX
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT

scripts/package.sh windows >"$WINEPREFIX/build.log" 2>&1 || fail "installer build: $(tail -n 20 "$WINEPREFIX/build.log")"
setup=$(ls build/mingw/quorix-*-setup.exe)
echo "nsis_wine_test: built $setup"
wineserver -p
wineboot -i >/dev/null 2>&1

c="$WINEPREFIX/drive_c"
bin="$c/Program Files/Quorix/bin"
conf="$c/ProgramData/Quorix"
# Wine's sc has no "query": a running service is one that "net start" lists.
running() { wine net start 2>/dev/null | grep -q 'Quorix monitoring agent'; }
stopped() { ! running; }
registered() { wine reg query 'HKLM\System\CurrentControlSet\Services\quorixd' /v ImagePath 2>/dev/null | grep -q 'Quorix\\bin\\quorixd.exe'; }
unregistered() { ! wine reg query 'HKLM\System\CurrentControlSet\Services\quorixd' >/dev/null 2>&1; }
# Restarts Wine as Windows reboots: Wine's service manager starts a service
# created in its running session only after a restart.
reboot() { wineserver -k; wineserver -w; wineserver -p; wineboot >/dev/null 2>&1; }
# Asks the service manager to start or stop the service until it is in that
# state: a control sent while the service is still starting or stopping is
# refused ("cannot accept control messages at this time") and must be sent
# again, not end the test.
control() { wine "$1" "$2" quorixd >/dev/null 2>&1 || true; "$3"; }

wine "$setup" /S
check "programs and plug-in DLLs under Program Files" \
  test -f "$bin/quorixd.exe" -a -f "$bin/qxevent.exe" -a -f "$bin/qx_dir.dll" -a -f "$bin/libquorix.dll" -a -f "$bin/comm_openssl.dll"
check "the log pattern plug-in and its sample rule file" test -f "$bin/qx_logpcre.dll" -a -f "$conf/logpcre.rules"
files() { (cd "$1" && find . -type f | sort); }
check "the production configuration under ProgramData" \
  diff <(printf './%s\n' logpcre.rules passive.conf quorixd.conf quorixevt.conf) <(files "$conf")
check "the Windows passive.conf, not the demo's" \
  bash -c "grep -q '^WatchDisk .C:' '$conf/passive.conf' && ! grep -q quorix-demo '$conf/passive.conf'"
check "service quorixd registered" registered
check "service quorixd starts automatically" \
  bash -c "wine reg query 'HKLM\\System\\CurrentControlSet\\Services\\quorixd' /v Start | grep -q 0x2"

# The agent under the service manager, with its log in a file.
# The log pattern plug-in on the installed rule file, following that log.
printf 'LOGFILE C:\\ProgramData\\Quorix\\quorixd.log\nMODULE qx_logpcre\n' >>"$conf/quorixd.conf"
printf '%s\n' "WatchLogPcre 'C:\ProgramData\Quorix\quorixd.log' objectname=AGENTLOG,prematch=ERROR" >>"$conf/passive.conf"
reboot
check "the service started with Windows" eventually running
check "it runs the modules of the configuration under ProgramData" \
  eventually grep -q 'modules running' "$conf/quorixd.log"
check "the log pattern plug-in runs on the installed rule file" \
  bash -c "grep -q '\[logpcre\] Started poll thread' '$conf/quorixd.log' && ! grep -q matchgroup_ '$conf/quorixd.log'"
check "net stop stops it" eventually control net stop stopped
check "it stopped its modules" grep -q 'stopping' "$conf/quorixd.log"
check "net start runs it" eventually control net start running
check "sc stop stops it" eventually control sc stop stopped
check "sc start runs it" eventually control sc start running

# An upgrade stops the running service, keeps the edited configuration and
# starts the new programs.
runs=$(grep -c 'modules running' "$conf/quorixd.log")
wine "$setup" /S
check "upgrade kept the edited quorixd.conf" grep -q 'LOGFILE' "$conf/quorixd.conf"
started_again() { [ "$(grep -c 'modules running' "$conf/quorixd.log")" -gt "$runs" ] && running; }
check "upgrade stopped the service and started it again" eventually started_again

wine "$c/Program Files/Quorix/uninstall.exe" /S
check "uninstall removed the service" eventually unregistered
check "uninstall removed the programs" eventually test ! -e "$c/Program Files/Quorix"
check "uninstall kept the configuration" test -f "$conf/quorixd.conf"
echo "nsis_wine_test: passed"
