#!/usr/bin/env bash
# scripts/run.sh as a person uses it, with two cameras and a receiver that
# refuses every delivery (so that both services log):
#  - heartbeat lines name their camera; the service's own lines are shown
#    behind their camera and kept, whole, in the service log the banner names;
#  - signals to its process group during the stop (INT twice and TERM, while
#    the simulator is held so that the stop is certainly under way; and the
#    same three at once) leave it running until every process it started has
#    ended: it prints its closing line, exits 0, and nothing is left.
#
#   bash scripts/tests/run_sh_test.sh BUILD_DIR   (with pelorin and pelorin-sim built)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
help_if_asked "$@"
build=$(cd "$1" && pwd)
work=$(mktemp -d)
remove_at_exit "$work"
recorded=() # "pid:starttime" of every process run.sh started

fail() {
  echo "FAIL: $*" >&2
  [[ -f $work/out ]] && sed 's/^/  | /' "$work/out" >&2
  exit 1
}

# The fields of /proc/PID/stat after the command name (which may hold
# spaces): state, ppid, ...; nothing once the process has gone.
stat_fields() {
  local stat=""
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  echo "${stat##*) }"
}

# The start time of `pid` (clock ticks since boot), empty once it has gone or
# is a zombie; with the pid it names one process even if pids are reused.
start_time() {
  local fields
  read -ra fields <<<"$(stat_fields "$1")"
  ((${#fields[@]})) && [[ ${fields[0]} != Z ]] || return 0
  echo "${fields[19]}"
}

still_running() {
  local entry
  for entry in "${recorded[@]}"; do
    [[ $(start_time "${entry%%:*}") == "${entry#*:}" ]] && echo "${entry%%:*}"
  done
  return 0
}

kill_still_running() {
  local pid
  for pid in $(still_running); do kill -KILL "$pid" 2>/dev/null || true; done
}
at_exit kill_still_running

# Records every process below run.sh: its children and theirs.
record_descendants() {
  local -A children=()
  local path pid fields queue=("$1")
  for path in /proc/[0-9]*; do
    pid=${path#/proc/}
    read -ra fields <<<"$(stat_fields "$pid")"
    ((${#fields[@]})) && children[${fields[1]}]+=" $pid"
  done
  while ((${#queue[@]})); do
    for pid in ${children[${queue[0]}]:-}; do
      recorded+=("$pid:$(start_time "$pid")")
      queue+=("$pid")
    done
    queue=("${queue[@]:1}")
  done
}

child_named() {
  local pid
  for pid in $(still_running); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$1" ]] && echo "$pid"
  done
  return 0
}

# Starts run.sh in a process group (and session) of its own, as a terminal
# runs a foreground command, and waits until both services have logged. A
# script's background job starts with SIGINT ignored, which a shell cannot
# trap; a terminal's foreground command has it at its default.
start_demo() {
  recorded=()
  DEMO_CAMERAS=cam-1,cam-2 DEMO_RATE=5 DEMO_FAIL_RATE=1 PELORIN_BUILD_DIR=$build \
    setsid env --default-signal=INT bash "$source_tree/scripts/run.sh" >"$work/out" 2>&1 </dev/null &
  run_pid=$!
  kill_at_exit "$run_pid"
  logged() {
    grep -Eq '^cam-1  time=\S+ level=WARN msg=poll ' "$work/out" &&
      grep -Eq '^cam-2  time=\S+ level=WARN msg=poll ' "$work/out"
  }
  eventually logged || fail "the services' log lines did not appear"
  record_descendants "$run_pid"
  ((${#recorded[@]} >= 6)) || fail "expected at least 6 processes below run.sh: ${recorded[*]}"
}

# Waits for run.sh to end and checks what it left.
expect_clean_stop() {
  local status=0
  eventually bash -c "! kill -0 $run_pid 2>/dev/null || grep -q '^State:.Z' /proc/$run_pid/status" ||
    fail "run.sh did not end"
  wait "$run_pid" || status=$?
  forget_pid "$run_pid"
  [[ $status == 0 ]] || fail "run.sh ended with status $status"
  grep -q '^Stopped\. Snapshots: ' "$work/out" || fail "no closing line"
  local left
  left=$(still_running)
  [[ -z $left ]] || fail "still running after run.sh ended: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
}

# --- The demonstration's output.
start_demo
out=$work/out
for camera in cam-1 cam-2; do
  grep -Eq "^[0-9]{2}:[0-9]{2}:[0-9]{2} host  heartbeat $camera: (ready|NOT READY), \"" "$out" ||
    fail "no heartbeat line for $camera"
done
service_log=$(sed -n 's/^  service log  \(.*\)  (every record, behind its camera)$/\1/p' "$out")
[[ -f $service_log ]] || fail "the banner names no service log file: \"$service_log\""
if ! grep -Eq '^cam-1  time=' "$service_log" || ! grep -Eq '^cam-2  time=' "$service_log"; then
  fail "the service log lacks a camera"
fi
if grep -Ev '^cam-[12]  time=\S+ level=(WARN|ERROR) msg=' "$service_log"; then
  fail "a service log line is not a camera and a record"
fi

# --- INT, INT and TERM while the stop waits for the held simulator.
sim=$(child_named pelorin-sim)
[[ -n $sim ]] || fail "no simulator below run.sh"
services=$(child_named pelorin)
kill -STOP "$sim"
kill -INT -- "-$run_pid"
services_gone() {
  local pid
  for pid in $services; do [[ -z $(start_time "$pid") ]] || return 1; done
}
eventually services_gone || fail "the services were not stopped"
for sig in INT INT TERM; do
  kill "-$sig" -- "-$run_pid"
  sleep 0.2
done
kill -0 "$run_pid" 2>/dev/null || fail "a signal during the stop ended run.sh"
kill -CONT "$sim"
expect_clean_stop

# --- The same three signals at once, as a hurried person sends them.
start_demo
for sig in INT INT TERM; do kill "-$sig" -- "-$run_pid"; done
expect_clean_stop

echo "run.sh stop test passed"
