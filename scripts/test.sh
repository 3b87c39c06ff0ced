#!/usr/bin/env bash
# Installs what is missing, checks the shell scripts with shellcheck and the
# C++ code with clang-format and clang-tidy (scripts/lint.sh), then
# builds and runs every test twice (a normal build, and one under
# AddressSanitizer + UndefinedBehaviorSanitizer), and the tests that use both
# of the service's threads once more under ThreadSanitizer; builds the Debian
# packages, checks them with lintian and runs the README's quick start from
# their unpacked files; runs each fuzz target briefly and the benchmarks once.
#
#   bash scripts/test.sh
#   PELORIN_DEPS_INSTALLED=1 bash scripts/test.sh
#       the same without apt-get, when every package is installed already
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"
# Once, everything that any step below needs; the scripts it runs then skip
# their own install.
install_all_deps

# The shell scripts (it takes a second, so it comes first), then the C++
# code's format and clang-tidy's checks (a minute or two).
shellcheck scripts/*.sh scripts/tests/*.sh examples/webhook/store-delivery
bash scripts/lint.sh

run_suite() {
  local dir=$1 targets
  shift
  read -ra targets <<<"${TARGETS:-}"
  cmake_configure "$dir" "$@"
  cmake_build "$dir" "${targets[@]}"
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 ${TESTS:+-R "$TESTS"}
}

run_suite build

# The Debian packages: lintian accepts them, and the README's quick start
# delivers from their unpacked files.
debs=$(bash scripts/package.sh)
mapfile -t debs <<<"$debs"
bash scripts/package_test.sh "${debs[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DPELORIN_SANITIZE=address,undefined
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  TARGETS="pelorin service_test base_test sidecar_test opt_in_test" \
  TESTS="^(EndToEnd|Service|Http|Runtime|Webhook|Confinement|OptIn)" \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DPELORIN_SANITIZE=thread

# Each fuzz target for 30 s, two at a time (clang with libFuzzer, ASan, UBSan).
FUZZ_JOBS=2 bash scripts/fuzz.sh 30

# The benchmarks once, as a smoke, the fleet with three cameras: they keep
# building and running; no figure is checked.
bash scripts/bench.sh --smoke
bash scripts/fleet.sh --smoke
