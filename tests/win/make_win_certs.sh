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
# Bytes of a field of an RSA key ("modulus", "privateExponent"), without
# the sign byte openssl prints before a number whose top bit is set.
rsa_field_bytes() { # key field
  openssl rsa -in "$1" -noout -text 2>/dev/null | awk -v field="$2:" '
    $1 == field { on = 1; next }
    on && /^[ \t]/ { gsub(/[ \t:]/, ""); hex = hex $0; next }
    on { exit }
    END { sub(/^(00)+/, "", hex); print length(hex) / 2 }'
}
# The PKCS#12 file has a key of its own whose private exponent is as long as
# its modulus.  About one RSA key in fifty has a shorter one, and Wine's
# PKCS#12 import refuses such a key ("The scanning of a large integer has
# failed", rc=1003) where Windows takes it; that is Wine's limit, not the
# transport's, so the test picks keys Wine can import.  Only the key is
# chosen: an import that fails with a full-length key still fails the test.
if [ ! -f client.p12 ]; then
  for attempt in $(seq 1 200); do
    openssl genrsa -out client-p12.key 2048 2>/dev/null
    [ "$(rsa_field_bytes client-p12.key privateExponent)" = "$(rsa_field_bytes client-p12.key modulus)" ] && break
    [ "$attempt" = 200 ] && { echo "make_win_certs: no full-length private exponent in 200 keys" >&2; exit 1; }
  done
  openssl req -new -key client-p12.key -subj "/CN=quorix client p12" -out client-p12.csr 2>/dev/null
  printf 'extendedKeyUsage=clientAuth\n' > client-p12.ext
  openssl x509 -req -in client-p12.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile client-p12.ext \
    -out client-p12.pem 2>/dev/null
  rm -f client-p12.csr client-p12.ext
  openssl pkcs12 -export -in client-p12.pem -inkey client-p12.key -passout pass: -out client.p12 2>/dev/null
fi
echo "not a certificate" > garbage.pem
# A good key in a file far larger than credentials are.
[ -f client-huge.key ] || { cat client.key; head -c 2000000 /dev/zero | tr '\0' '\n'; } >client-huge.key
chmod 644 ./*.pem
