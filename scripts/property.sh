#!/usr/bin/env bash
# Runs the delivery property of the built service for a long time: rounds of
# the property test (service_test's EndToEndProperty), each with a seed of
# its own, in which a host and a webhook receiver misbehave at random while
# the feed grows and the service is killed (SIGKILL) or stopped (SIGTERM)
# and started again; each round ends with well-behaved peers until the
# cursor reaches the end of the feed, and the delivery checker. Rounds follow
# one another until DURATION is spent. Then it prints what the rounds
# covered, added up: passes (page requests), deliveries, misbehaviours by
# kind, kills, restarts, duplicates. It fails when any round found a
# detection lost, counted though refused or out of order, or any other
# fault; such a round's output, record and service logs are kept in
# <build>/property-failures/ (judge a record again with
# <build>/testing/delivery_check FILE).
#
#   bash scripts/property.sh DURATION [SEED]
#       DURATION: seconds, or with m or h (20m, 1h). SEED: the first round's
#       seed, a decimal number below 2^63 (default: a fresh one); round k
#       uses SEED + k. A round's own seed repeats its choices in the test:
#       PELORIN_PROPERTY_SEED=S PELORIN_PROPERTY_SECONDS=T <build>/plugins/pelorin/cmd/pelorin/service_test --gtest_filter='EndToEndProperty.*'
#   bash scripts/property.sh --round=120 20m     rounds of 120 s of misbehaviour
#                                                (default 300; from 120 s on, stops
#                                                come 2-30 s apart so that stalls
#                                                reach the service's 20 s limit)
#   bash scripts/property.sh --asan 20m          the AddressSanitizer +
#                                                UndefinedBehaviorSanitizer build
#
# Builds the service and service_test in build-property/ (RelWithDebInfo),
# or in build-asan/ with --asan; PELORIN_BUILD_DIR names another folder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"

round=300
asan=0
while (($#)); do
  case "$1" in
    --round=*) round=${1#--round=} ;;
    --asan) asan=1 ;;
    -*) fail "unknown option $1 (see --help)" ;;
    *) break ;;
  esac
  shift
done
(($# >= 1 && $# <= 2)) || fail "usage: property.sh [--round=SECONDS] [--asan] DURATION [SEED]"

case "$1" in
  *h) duration=$((${1%h} * 3600)) ;;
  *m) duration=$((${1%m} * 60)) ;;
  *) duration=$1 ;;
esac
[[ $duration =~ ^[0-9]+$ ]] || fail "DURATION must be seconds, or minutes (20m) or hours (1h)"
if ! [[ $round =~ ^[0-9]+$ ]] || ((round < 10)); then fail "--round must be 10 seconds or more"; fi
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
[[ $seed =~ ^[0-9]+$ ]] || fail "SEED must be a decimal number"

install_deps
configure_run_build "$asan" build-property
cmake_build "$build" pelorin service_test delivery_check

work=$(mktemp -d)
remove_at_exit "$work"
failures=$PWD/$build/property-failures
mkdir -p "$failures"
test_binary=$build/plugins/pelorin/cmd/pelorin/service_test

echo "property runs for ${duration} s, rounds of ${round} s misbehaving, first seed $seed" >&2
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
start=$SECONDS
k=0
failed=0
# A round needs a few seconds beyond its misbehaving time: start-up, the
# drain, the check.
while ((SECONDS - start + 20 <= duration)); do
  left=$((duration - (SECONDS - start) - 15))
  seconds=$((left < round ? left : round))
  round_seed=$((seed + k))
  out=$work/round-$k.txt
  status=0
  PELORIN_PROPERTY_SEED=$round_seed PELORIN_PROPERTY_SECONDS=$seconds \
    PELORIN_PROPERTY_COUNTS=1 PELORIN_PROPERTY_DIR=$failures \
    "$test_binary" --gtest_filter='EndToEndProperty.*' >"$out" 2>&1 || status=$?
  verdict=$(grep -m1 '^verdict:' "$out" || echo "verdict: none (see the output)")
  if ((status == 0)); then
    echo "round $k, seed $round_seed, ${seconds} s: ${verdict#verdict: }" >&2
  else
    failed=$((failed + 1))
    cp "$out" "$failures/property-$round_seed.output.txt"
    echo "round $k, seed $round_seed, ${seconds} s: FAILED: ${verdict#verdict: }" >&2
    echo "  kept in $failures/property-$round_seed.*" >&2
  fi
  k=$((k + 1))
done
((k > 0)) || fail "DURATION is too short for a round (at least 30 s)"

echo
echo "what $k rounds covered in $((SECONDS - start)) s (seeds $seed to $((seed + k - 1))):"
cat "$work"/round-*.txt | awk -F'\t' '
  $1 == "count" { if (!($2 in sum)) order[n++] = $2; sum[$2] += $3 }
  END { for (i = 0; i < n; i++) printf "  %9d  %s\n", sum[order[i]], order[i] }'
((failed == 0)) || fail "$failed of $k rounds failed; see $failures"
