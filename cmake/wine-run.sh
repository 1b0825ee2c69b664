#!/bin/sh
# Runs a Windows test program under Wine for CTest.  Wine's helper processes
# outlive the program and would hold CTest's output pipe open, so the
# program's output goes through a file instead.
out=$(mktemp)
WINEDEBUG=${WINEDEBUG:--all} wine "$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
