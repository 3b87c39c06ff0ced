# shellcheck shell=bash
# What the scripts in this folder share, each written once. A script sources
# it right after `set -euo pipefail`, before it changes directory:
#
#   source "$(dirname "$0")/lib.sh"
#
# Sourcing it only defines functions and variables (`source_tree` is the
# checkout's root): it changes no directory, and sets the EXIT trap only once
# a temporary folder, a process or an action is handed to it. A script that
# hands it one leaves the EXIT trap to it.

source_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The script that sourced this file, by a path that still holds after a cd.
script_file=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# Ends the script with a message; a script replaces it to show its logs too.
fail() {
  echo "$(basename "$script_file"): $*" >&2
  exit 1
}

# --- Help: the script's own leading comment block.

# Prints the comment block that follows the script's "#!" line, without the
# "# " in front of each line.
print_help() {
  sed -n '1{/^#!/d}; /^#/!q; s/^# \{0,1\}//; p' "$script_file"
}

# Prints the help and exits 0 when the first argument asks for it.
help_if_asked() {
  case "${1:-}" in
    -h | --help)
      print_help
      exit 0
      ;;
  esac
}

# --- Debian packages: installed once per run.

# clang 19 is the oldest Debian 12 clang whose C++23 mode has the concepts
# level (__cpp_concepts >= 202002L) that libstdc++ 12 needs for <expected>;
# the fuzz build uses it with its libFuzzer and sanitizer runtimes, and
# checks the HTTP client against http-parser, an independent parser.
fuzz_packages=(clang-19 libclang-rt-19-dev libhttp-parser-dev)
# scripts/lint.sh: the formatter and the linter of the same release.
lint_packages=(clang-format-19 clang-tidy-19)

# Installs what scripts/install-deps.sh lists plus the packages named, unless
# PELORIN_DEPS_INSTALLED is set: scripts/test.sh sets it once it has installed
# everything that any of the scripts it runs needs.
install_deps() {
  [[ -n ${PELORIN_DEPS_INSTALLED:-} ]] && return 0
  bash "$source_tree/scripts/install-deps.sh" "$@"
}

# Installs everything any script needs and tells the scripts started later,
# through the environment, that their own install is done.
install_all_deps() {
  install_deps "${fuzz_packages[@]}" "${lint_packages[@]}"
  export PELORIN_DEPS_INSTALLED=1
}

# --- Building with CMake and Ninja.

# Configures build folder DIR for the source tree with Ninja; the further
# arguments go to cmake.
cmake_configure() {
  local dir=$1
  shift
  cmake -S "$source_tree" -B "$dir" -G Ninja "$@"
}

# Builds the targets named (all of them when none is) in build folder DIR,
# two compile jobs at a time: the machines this runs on have two cores.
cmake_build() {
  local dir=$1
  shift
  if (($#)); then set -- --target "$@"; fi
  cmake --build "$dir" -j2 "$@"
}

# Configures the build folder of a long test run and leaves its name in
# `build`: with ASAN=1, an AddressSanitizer + UndefinedBehaviorSanitizer
# build in build-asan/ (their options exported), else a plain one in
# PLAIN_DIR; PELORIN_BUILD_DIR names another folder either way.
configure_run_build() {
  local asan=$1 plain_dir=$2
  if ((asan)); then
    build=${PELORIN_BUILD_DIR:-build-asan}
    cmake_configure "$build" -DCMAKE_BUILD_TYPE=Debug -DPELORIN_SANITIZE=address,undefined >/dev/null
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  else
    build=${PELORIN_BUILD_DIR:-$plain_dir}
    cmake_configure "$build" >/dev/null
  fi
}

# --- Benchmarks.

# Makes the benchmarks' TLS material in DIR: a test CA (ca.pem), a server
# certificate for 127.0.0.1 signed by it (server.pem, server.key), the
# system's CA bundle plus the test CA (trust.pem, a trust store as large as a
# deployment's) and a hashed directory holding the test CA alone (ca.d, for
# SSL_CERT_DIR next to the system's own directory).
make_bench_tls() {
  local dir=$1
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=pelorin bench CA" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  local system_bundle=/etc/ssl/certs/ca-certificates.crt
  if [[ -r $system_bundle ]]; then
    cat "$system_bundle" "$dir/ca.pem" >"$dir/trust.pem"
  fi
  mkdir -p "$dir/ca.d"
  cp "$dir/ca.pem" "$dir/ca.d/pelorin-bench-ca.pem"
  openssl rehash "$dir/ca.d"
}

# What scripts/bench.sh and scripts/fleet.sh do before they measure: install
# what is missing, build the service and benchmark TARGET in Release mode in
# build-bench/, make the TLS material in a temporary folder removed at exit,
# and print the machine's load. Leaves the build folder in `bench_build` and
# the TLS folder in `bench_tls`.
prepare_bench() {
  local target=$1
  install_deps
  bench_build="build-bench"
  cmake_configure "$bench_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake_build "$bench_build" pelorin "$target"
  # A binary just linked still has dirty pages in the page cache, and smaps
  # counts them as the service's Private_Dirty (some 500 KiB of its code)
  # until they are written back: write it back before anything measures.
  sync "$bench_build/plugins/pelorin/cmd/pelorin/pelorin"
  bench_tls=$(mktemp -d)
  remove_at_exit "$bench_tls"
  make_bench_tls "$bench_tls"
  echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
}

# --- Waiting, stopping and cleaning up.

# Waits up to 60 s for the command to succeed.
eventually() {
  local i
  for ((i = 0; i < 600; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

exit_actions=() # commands run first at exit, in the order given
exit_pids=()    # started processes not yet waited for, killed at exit
exit_dirs=()    # temporary folders, removed at exit

cleanup_at_exit() {
  local action pid
  for action in "${exit_actions[@]}"; do "$action" || true; done
  for pid in "${exit_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  if ((${#exit_dirs[@]})); then rm -rf "${exit_dirs[@]}"; fi
}
arm_cleanup() { trap cleanup_at_exit EXIT; }

# Runs function ACTION at exit, before the processes are killed and the
# folders removed.
at_exit() {
  arm_cleanup
  exit_actions+=("$1")
}

# Removes folder DIR (a temporary one) at exit.
remove_at_exit() {
  arm_cleanup
  exit_dirs+=("$1")
}

# Kills started process PID at exit unless it has been stopped or forgotten
# by then. Only a process this shell has not yet waited for is handed in, so
# the pid cannot name another process by then.
kill_at_exit() {
  arm_cleanup
  exit_pids+=("$1")
}

# Takes PID off the list of processes to kill at exit, once it has been
# waited for.
forget_pid() {
  local pid kept=()
  for pid in "${exit_pids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  exit_pids=("${kept[@]}")
}

# Stops started process PID with SIGTERM and fails unless it exits 0; NAME
# names it in the failure.
stop() {
  local pid=$1 name=$2 status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  forget_pid "$pid"
  [[ $status == 0 ]] || fail "$name exited with status $status after SIGTERM"
}
