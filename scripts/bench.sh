#!/usr/bin/env bash
# Builds pelorin and its benchmarks in Release mode and prints the
# performance table: pass time against the libcurl floor over HTTP and HTTPS,
# connections per pass, memory, page decoding, idle CPU and stop latency, all
# against loopback peers and all measured in one run. HTTPS uses a test CA and
# server certificate made here with the openssl command; the client trusts
# the system's CA bundle plus that CA (SSL_CERT_FILE).
#
#   bash scripts/bench.sh                   the full run (about 4 minutes)
#   bash scripts/bench.sh --smoke           one short iteration of everything,
#                                           for CI; the figures mean nothing
#   bash scripts/bench.sh --idle-seconds=N  idle CPU over N s (default 60)
#
# Other arguments go to build-bench/bench/pelorin_bench (e.g.
# --benchmark_filter=pass/http). The machine's load average is printed with
# the table: figures taken under load are not comparable.
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
smoke=0
for a in "$@"; do
  case "$a" in
    -h | --help)
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    --smoke)
      smoke=1
      args+=("$a")
      ;;
    *) args+=("$a") ;;
  esac
done
if ((smoke)); then
  has_idle=0
  for a in "${args[@]}"; do [[ $a == --idle-seconds=* ]] && has_idle=1; done
  ((has_idle)) || args+=(--idle-seconds=2)
fi

bash scripts/install-deps.sh
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target pelorin pelorin_bench

tls=$(mktemp -d)
trap 'rm -rf "$tls"' EXIT
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 \
  -subj "/CN=pelorin bench CA" 2>/dev/null
openssl req "${ec[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
  -CAcreateserial -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
# The client's trust store: the system's bundle plus the test CA, as large as
# a deployment's.
system_bundle=/etc/ssl/certs/ca-certificates.crt
if [[ -r $system_bundle ]]; then
  cat "$system_bundle" "$tls/ca.pem" >"$tls/trust.pem"
fi

echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$build/bench/pelorin_bench" --tls-dir="$tls" "${args[@]}"
