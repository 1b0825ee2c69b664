#!/usr/bin/env bash
# Credentials for the Windows transport's tests, into DIR: the demo set
# (scripts/make-certs.sh), a second CA with its own sink and client in
# DIR/other, and the client's credentials in the other shapes a
# configuration may name: a traditional RSA key, a key sealed with a
# password, a PKCS#12 file, a file that is no certificate, a key file of
# 2 MB.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/make-certs.sh" "$dir" >/dev/null
"$here/../../scripts/make-certs.sh" "$dir/other" >/dev/null
cd "$dir"
umask 077
[ -f client-rsa.key ] || openssl rsa -in client.key -traditional -out client-rsa.key 2>/dev/null
[ -f client-sealed.key ] ||
  openssl rsa -in client.key -traditional -aes128 -passout pass:secret -out client-sealed.key 2>/dev/null
[ -f client.p12 ] ||
  openssl pkcs12 -export -in client.pem -inkey client.key -passout pass: -out client.p12 2>/dev/null
echo "not a certificate" > garbage.pem
# A good key in a file far larger than credentials are.
[ -f client-huge.key ] || { cat client.key; head -c 2000000 /dev/zero | tr '\0' '\n'; } >client-huge.key
chmod 644 ./*.pem
