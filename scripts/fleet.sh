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
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h | --help)
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac

bash scripts/install-deps.sh
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target pelorin pelorin_fleet

tls=$(mktemp -d)
trap 'rm -rf "$tls"' EXIT
bash scripts/bench_tls.sh "$tls"

echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$build/bench/pelorin_fleet" --tls-dir="$tls" --trust-dir="$tls/ca.d" "$@"
