#!/usr/bin/env bash
# Runs the confined service through a long compressed day of its machine
# (service_test's DayInTheLife): ROUNDS rounds, each of which replaces
# /etc/hosts and /etc/resolv.conf by a rename, rewrites the trust store,
# restarts the receiver and the host, takes the receiver away for
# UNREACHABLE seconds, fills the state directory's file system for a while,
# waits past libcurl's 60-second name cache and restarts both peers (so that
# every name is looked up again in the new files), then stops the service
# (SIGTERM) and starts it again. At the end the delivery checker judges
# what the receiver recorded, and each round's descriptors and memory are
# compared. Needs root (it works in a private mount namespace with a copy of
# /etc); prints the run's summary and fails on any fault.
#
#   bash scripts/day.sh [ROUNDS] [UNREACHABLE]     default 10 rounds, 60 s
#   bash scripts/day.sh --asan [ROUNDS] [UNREACHABLE]
#
# Builds in build-property/ (or build-asan/ with --asan); PELORIN_BUILD_DIR
# names another folder. A round takes about two and a half minutes.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"

asan=0
if [[ ${1:-} == --asan ]]; then
  asan=1
  shift
fi
rounds=${1:-10}
unreachable=${2:-60}
[[ $rounds =~ ^[0-9]+$ && $unreachable =~ ^[0-9]+$ ]] ||
  fail "usage: day.sh [--asan] [ROUNDS] [UNREACHABLE]"
((EUID == 0)) || fail "day.sh needs root: it makes a mount namespace"

install_deps
configure_run_build "$asan" build-property
cmake_build "$build" pelorin service_test
PELORIN_DAY_ROUNDS=$rounds PELORIN_DAY_UNREACHABLE_SECONDS=$unreachable PELORIN_DAY_VERBOSE=1 \
  "$build/plugins/pelorin/cmd/pelorin/service_test" --gtest_filter='DayInTheLife.*'
