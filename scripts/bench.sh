#!/usr/bin/env bash
# Builds pelorin and its benchmarks in Release mode and prints the
# performance table: pass time against the libcurl floor over HTTP and HTTPS,
# connections per pass, memory, page decoding, idle CPU and stop latency, all
# against loopback peers and all measured in one run. HTTPS uses a test CA and
# server certificate made by scripts/lib.sh; the client trusts
# the system's CA bundle plus that CA (SSL_CERT_FILE).
#
#   bash scripts/bench.sh                   the full run (about 6 minutes)
#   bash scripts/bench.sh --smoke           one short iteration of everything,
#                                           for CI; the figures mean nothing
#   bash scripts/bench.sh --idle-seconds=N  idle CPU over N s (default 60)
#   bash scripts/bench.sh --nginx-runs=N    the pass against nginx again in N
#                                           separate processes (default 5; 0
#                                           with --smoke)
#   bash scripts/bench.sh --options         the same with every opt-in extra on
#                                           (Standard Webhooks with two secrets,
#                                           the metrics file, a client
#                                           certificate)
#   bash scripts/bench.sh --confinement-only
#                                           only what confinement costs: idle
#                                           memory and start-up, confined and
#                                           with PELORIN_NO_CONFINEMENT=1 in
#                                           turns (about 3 minutes)
#
# Other arguments go to build-bench/bench/pelorin_bench (e.g.
# --benchmark_filter=pass/http). The machine's load average is printed with
# the table: figures taken under load are not comparable.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."

args=()
smoke=0
nginx_runs=5
for a in "$@"; do
  case "$a" in
    --nginx-runs=*) nginx_runs=${a#--nginx-runs=} ;;
    -h | --help)
      print_help
      exit 0
      ;;
    --smoke)
      smoke=1
      args+=("$a")
      ;;
    --confinement-only)
      nginx_runs=0
      args+=("$a")
      ;;
    *) args+=("$a") ;;
  esac
done
if ((smoke)); then
  has_idle=0
  for a in "${args[@]}"; do [[ $a == --idle-seconds=* ]] && has_idle=1; done
  ((has_idle)) || args+=(--idle-seconds=2)
  nginx_runs=0
fi

prepare_bench pelorin_bench
"$bench_build/bench/pelorin_bench" --tls-dir="$bench_tls" "${args[@]}"
# Whether the pass keeps up with nginx can change with the process's start
# (its heap's layout, where its threads land): each run is a new process.
for ((i = 1; i <= nginx_runs; i++)); do
  echo "nginx run $i of $nginx_runs" >&2
  "$bench_build/bench/pelorin_bench" --tls-dir="$bench_tls" --nginx-only | grep '^| 2 | pass of'
done
