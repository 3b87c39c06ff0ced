#!/usr/bin/env bash
# Runs the fault sweep: the service built with fault points (pelorin-faults,
# never packaged) goes through a fixed scenario (pages, snapshots, deliveries
# over HTTPS, saves, heartbeats, a SIGTERM stop) once with nothing failing,
# which counts its allocation and socket calls, then once per point with that
# call failing once, and once with it and every later one failing. After
# each run the plain service is started again clean, and the run passes when
# the delivery checker finds nothing lost, counted though refused or out of
# order, neither process wrote a sanitizer report, the faulted one ended with
# a documented status (or, at an allocation, by std::terminate: counted as
# unsurvivable, with where the exception escaped), left no temporary file,
# and held no more descriptors than the clean run. A failed run prints its
# point and the command that repeats it.
#
#   bash scripts/faults.sh [KINDS]
#       KINDS: what to sweep, comma-separated, each a kind (alloc, socket) or
#       one call (new, curl, ssl, json, create, connect, send, recv, poll,
#       tls), optionally every K-th point only ("ssl/100"), and only from
#       point A to point B ("new@500-540"). Default:
#       socket,json,new,curl,ssl  (every point; some 35,000 runs)
#   bash scripts/faults.sh -j2 socket,new      two runs at a time
#   bash scripts/faults.sh --plain socket      the RelWithDebInfo build instead
#                                              of AddressSanitizer + UBSan
#   bash scripts/faults.sh --list=FILE         the faults FILE lists, one
#                                              "kind:N:mode" a line (what an
#                                              earlier sweep failed, again)
#
# One point alone: PELORIN_FAULT_RUN=socket:12:once \
#   <build>/plugins/pelorin/cmd/pelorin/fault_sweep_test --gtest_filter=FaultSweep.OnePoint
# Builds in build-asan/ (build-faults/ with --plain); PELORIN_BUILD_DIR
# names another folder. Each shard's output is kept in <build>/fault-sweep/.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"

jobs=1
asan=1
list=
while (($#)); do
  case "$1" in
    -j*) jobs=${1#-j} ;;
    --plain) asan=0 ;;
    --list=*) list=$(realpath "${1#--list=}") ;;
    -*) fail "unknown option $1 (see --help)" ;;
    *) break ;;
  esac
  shift
done
(($# <= 1)) || fail "usage: faults.sh [-jN] [--plain] [KINDS]"
kinds=${1:-socket,json,new,curl,ssl}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || fail "-j needs a positive number"
item='[a-z]+(/[0-9]+)?(@[0-9]+-[0-9]+)?'
[[ $kinds =~ ^$item(,$item)*$ ]] || fail "KINDS: kind[/K][@A-B],... (see --help)"

install_deps
configure_run_build "$asan" build-faults
cmake_build "$build" fault_sweep_test
test_binary=$build/plugins/pelorin/cmd/pelorin/fault_sweep_test
out=$PWD/$build/fault-sweep
mkdir -p "$out"
rm -f "$out"/shard-*.txt  # an earlier sweep's, which the summary would count

what=${list:-$kinds}
echo "fault sweep of $what, $jobs at a time; output in $out" >&2
start=$SECONDS
pids=()
for ((i = 0; i < jobs; i++)); do
  PELORIN_FAULT_SWEEP=1 PELORIN_FAULT_KINDS=$kinds PELORIN_FAULT_LIST=$list PELORIN_FAULT_SHARD=$i/$jobs \
    "$test_binary" --gtest_filter=FaultSweep.AllPoints >"$out/shard-$i.txt" 2>&1 &
  pids+=($!)
  kill_at_exit "$!"
done
failed_shards=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed_shards=$((failed_shards + 1))
  forget_pid "$pid"
done

echo
echo "fault sweep of $what in $((SECONDS - start)) s:"
cat "$out"/shard-*.txt | awk -F'\t' '
  $1 == "count" && $2 ~ /^points / { points[$2] = $3; next }
  $1 == "count" { if (!($2 in sum)) order[n++] = $2; sum[$2] += $3 }
  END {
    for (p in points) printf "  %9d  %s\n", points[p], p
    for (i = 0; i < n; i++) printf "  %9d  %s\n", sum[order[i]], order[i]
  }'
grep -h '^unsurvivable' "$out"/shard-*.txt | cut -f3,4 | sort | uniq -c | sort -rn |
  sed 's/^/  unsurvivable: /' || true
grep -h '^failed' "$out"/shard-*.txt | sed 's/^failed\t/  FAILED: /' || true
((failed_shards == 0)) || fail "failures in $failed_shards of $jobs shards; see $out"
