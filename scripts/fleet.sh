#!/usr/bin/env bash
# Builds pelorin and its fleet benchmark in Release mode and runs N service
# processes side by side, one per camera, against one loopback host and one
# webhook receiver over HTTPS (a test CA; the services trust the system's
# certificate directory plus that CA), each camera getting one new detection
# a second with a 64 KiB snapshot. Prints a table: summed memory and CPU,
# detection-to-webhook latency, deliveries, duplicates, losses and order.
#
#   bash scripts/fleet.sh                       N = 10, 50, 100 (about 5 minutes)
#   bash scripts/fleet.sh --cameras=10,50,100,200
#   bash scripts/fleet.sh --smoke               3 cameras for a few seconds, for CI;
#                                               the figures mean nothing
#
# Other arguments go to build-bench/bench/pelorin_fleet (--rate=R,
# --load-seconds=S, --idle-seconds=S, --snapshot-bytes=B). The machine's load
# average is printed with the table: figures taken under load are not
# comparable.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"

prepare_bench pelorin_fleet
"$bench_build/bench/pelorin_fleet" --tls-dir="$bench_tls" --trust-dir="$bench_tls/ca.d" "$@"
