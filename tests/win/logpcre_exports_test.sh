#!/usr/bin/env bash
# qx_logpcre.dll exports every C name that the Linux plug-in exports, and
# none of the PCRE it has compiled in.
#   logpcre_exports_test.sh NATIVE-BIN-DIR WINDOWS-BIN-DIR
set -uo pipefail
native=$1/qx_logpcre.so dll=$2/qx_logpcre.dll
if [ ! -f "$native" ]; then
  echo "FAIL: no Linux plug-in at $native (build the default preset first)"
  exit 1
fi
linux=$(nm -D --defined-only "$native" | awk '$3 !~ /^_Z/ {print $3}' | sort)
windows=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  awk 'NF >= 3 {print $3}' | sort)
if [ -z "$linux" ] || [ -z "$windows" ]; then
  echo "FAIL: no export table read"
  exit 1
fi
missing=$(comm -23 <(echo "$linux") <(echo "$windows") | tr '\n' ' ')
pcre=$(echo "$windows" | grep '^pcre_' | tr '\n' ' ' || true)
[ -z "$missing" ] || echo "FAIL: not exported by the DLL: $missing"
[ -z "$pcre" ] || echo "FAIL: PCRE's names exported by the DLL: $pcre"
[ -z "$missing$pcre" ] || exit 1
echo "PASS: the $(echo "$linux" | wc -l) C names of the Linux plug-in, no PCRE name"
