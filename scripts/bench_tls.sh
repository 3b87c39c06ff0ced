#!/usr/bin/env bash
# Makes the benchmarks' TLS material in DIR: a test CA (ca.pem), a server
# certificate for 127.0.0.1 signed by it (server.pem, server.key), the
# system's CA bundle plus the test CA (trust.pem, a trust store as large as a
# deployment's) and a hashed directory holding the test CA alone (ca.d, for
# SSL_CERT_DIR next to the system's own directory).
#
#   bash scripts/bench_tls.sh DIR
set -euo pipefail
dir=$1
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
  -subj "/CN=pelorin bench CA" 2>/dev/null
openssl req "${ec[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
system_bundle=/etc/ssl/certs/ca-certificates.crt
if [[ -r $system_bundle ]]; then
  cat "$system_bundle" "$dir/ca.pem" >"$dir/trust.pem"
fi
mkdir -p "$dir/ca.d"
cp "$dir/ca.pem" "$dir/ca.d/pelorin-bench-ca.pem"
openssl rehash "$dir/ca.d"
