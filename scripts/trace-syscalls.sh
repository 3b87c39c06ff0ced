#!/usr/bin/env bash
# Records the system calls the service makes through its own tests, for the
# allow-list's test (SyscallAllowList in sidecar_test): runs the tests that
# start the service with every service process traced, and writes the calls
# each made once its filter was due, one a line without repeats, to
# plugins/internal/sidecar/syscall_traces/<arch>.trace. Commit the file when
# the list or a library changed what the service calls; the allow-list's
# test then checks the list against it on every machine.
#
#   bash scripts/trace-syscalls.sh               amd64, under strace, in build/
#   bash scripts/trace-syscalls.sh --arch arm64  arm64, cross-built in
#                                                build-arm64/ and run under
#                                                QEMU's user mode, whose own
#                                                log shows the calls
#   TESTS=REGEX ...                              only the tests REGEX names
#                                                (default: every test of
#                                                service_test and opt_in_test)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"
arch=$(dpkg --print-architecture)
case "${1:-}" in
  "") ;;
  --arch) arch=${2:?--arch needs an architecture} ;;
  *) fail "unknown argument $1 (--arch arm64, or nothing)" ;;
esac

if [[ $arch == "$(dpkg --print-architecture)" ]]; then
  install_deps
  build=${PELORIN_BUILD_DIR:-build}
  cmake_configure "$build" >/dev/null
  kind=strace
  convert=("$build/testing/syscall_trace")
else
  [[ $arch == arm64 ]] || fail "no cross-build for $arch (arm64 only)"
  install_deps --arch "$arch"
  build=${PELORIN_BUILD_DIR:-build-$arch}
  cmake_configure "$build" -DCMAKE_TOOLCHAIN_FILE="$source_tree/cmake/aarch64-linux-gnu.cmake" >/dev/null
  kind=qemu
  # The converter is built for arm64, so that the names QEMU prints get
  # arm64's values.
  convert=(qemu-aarch64-static "$build/testing/syscall_trace")
fi
cmake_build "$build" service_test opt_in_test syscall_trace

logs=$(mktemp -d)
remove_at_exit "$logs"
# Tests that run the service as another user trace it too.
chmod 1777 "$logs"
# A test that fails under the tracer's slowness still shows what the
# service called; the tests' own verdict is the test command's business.
PELORIN_TRACE_DIR=$logs ctest --test-dir "$build" -j2 --timeout 900 \
  -R "${TESTS:-^(EndToEnd|Service|ConfinementEndToEnd|DayInTheLife|PythonReceiver|WebhookRecipe|OptIn)}" ||
  echo "trace-syscalls.sh: some tests failed under the tracer; their calls are kept" >&2
shopt -s nullglob
files=("$logs"/*.log)
((${#files[@]})) || fail "no service run was traced"
out=plugins/internal/sidecar/syscall_traces/$arch.trace
{
  echo "# The service's system calls once its filter was due, through its tests"
  echo "# (scripts/trace-syscalls.sh${1:+ $*}, $kind): name and arguments; ptr is"
  echo "# an address, self the process's own id, ? not shown."
  "${convert[@]}" "$kind" "${files[@]}"
} >"$out.new"
mv "$out.new" "$out"
echo "$out: $(grep -vc '^#' "$out") calls from ${#files[@]} service runs" >&2
