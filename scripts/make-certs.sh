#!/usr/bin/env bash
# Makes a local CA, a certificate for the event sink (localhost, 127.0.0.1,
# ::1) and a client certificate for qxevent and quorixd, into DIR (default:
# certs/ of the project, which git ignores).  Existing files are kept.
#   scripts/make-certs.sh [DIR]
set -euo pipefail
dir=${1:-"$(cd "$(dirname "$0")/.." && pwd)/certs"}
mkdir -p "$dir"
cd "$dir"
[ -f ca.pem ] && [ -f sink.pem ] && [ -f client.pem ] && exit 0

umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quorix demo CA" \
  -keyout ca.key -out ca.pem 2>/dev/null

issue() { # name subject extensions
  openssl req -newkey rsa:2048 -nodes -subj "$2" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
issue sink "/CN=localhost" "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth"
issue client "/CN=quorix client" "extendedKeyUsage=clientAuth"
chmod 644 ./*.pem
echo "certificates made in $dir"
