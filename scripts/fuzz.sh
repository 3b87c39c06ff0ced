#!/usr/bin/env bash
# Installs what the fuzz build needs, builds the libFuzzer targets with clang
# (AddressSanitizer + UndefinedBehaviorSanitizer) and runs each one for a set
# time on a copy of its seed corpus, so the committed corpus stays as it is.
# Prints each target's execution count and fails when any target crashes,
# leaks, times out or runs out of memory; the input that did it is kept in
# build-fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]   default: 30 s, every target
#   FUZZ_JOBS=2 scripts/fuzz.sh 600         two targets at a time
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"

seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(detections cursor config snapshot_path page_url log_value json_roundtrip http_answer)
fi
jobs=${FUZZ_JOBS:-1}

# clang 19 and its libFuzzer (scripts/lib.sh says why 19).
install_deps "${fuzz_packages[@]}"

CC=clang-19 CXX=clang++-19 cmake_configure build-fuzz -DPELORIN_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake_build build-fuzz pelorin_fuzzers

build=$PWD/build-fuzz
work=$(mktemp -d)
remove_at_exit "$work"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target in a folder of its own and leaves its exit status in rc.
run_target() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus"
  cp -R "fuzz/corpus/$t/." "$dir/corpus/"
  local rc=0
  (cd "$dir" && TMPDIR=$dir "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" corpus \
    >log 2>&1) || rc=$?
  echo "$rc" >"$dir/rc"
}

running=0
for t in "${targets[@]}"; do
  [[ -x $build/fuzz/${t}_fuzz ]] || { echo "no fuzz target $t" >&2; exit 2; }
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzzing $t for ${seconds}s"
  run_target "$t" &
  running=$((running + 1))
done
wait

failed=0
for t in "${targets[@]}"; do
  dir=$work/$t
  rc=$(cat "$dir/rc")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  status=ok
  [[ $rc == 0 ]] || status="FAILED (exit $rc)"
  printf '%-16s %12s executions  %s\n' "$t" "${execs:-?}" "$status"
  if [[ $rc != 0 ]]; then
    failed=1
    mkdir -p "$build/artifacts/$t"
    cp "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$build/artifacts/$t/" \
      2>/dev/null || true
    echo "---- $t log, last 60 lines (replay: build-fuzz/fuzz/${t}_fuzz <input file>)"
    tail -n 60 "$dir/log"
  fi
done
exit "$failed"
