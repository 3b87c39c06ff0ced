#!/usr/bin/env bash
# Tries the service on this machine. Installs what is missing, builds in
# Release mode, starts pelorin-sim (a stand-in for the host's plugin API and
# for a webhook receiver) and one pelorin process per simulated camera wired
# to it, and shows the deliveries as they arrive. Ctrl-C stops them all.
#
#   bash scripts/run.sh                 the demonstration
#   bash scripts/run.sh --service-only  the service alone, configured by the
#                                       variables you export (a real host)
#
# Demonstration settings (optional):
#   DEMO_CAMERAS=cam-1,cam-2   simulated cameras, one service each (cam-1)
#   DEMO_RATE=2                detections per second and camera (1)
#   DEMO_FAIL_RATE=0.2         share of deliveries the receiver fails with 503 (0)
#   PELORIN_BUILD_DIR=dir      build folder (build-release); one that is
#                              configured already is used as it is
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."

mode=demo
case "${1:-}" in
  "") ;;
  --service-only) mode=service ;;
  -h | --help)
    print_help
    exit 0
    ;;
  *)
    echo "run.sh: unknown argument \"$1\" (use --service-only, --help or nothing)" >&2
    exit 2
    ;;
esac

install_deps
build=${PELORIN_BUILD_DIR:-build-release}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake_configure "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi

if [[ $mode == service ]]; then
  cmake_build "$build" pelorin
  exec "$build/plugins/pelorin/cmd/pelorin/pelorin"
fi

cmake_build "$build" pelorin pelorin-sim
build=$(cd "$build" && pwd)
pelorin=$build/plugins/pelorin/cmd/pelorin/pelorin
sim=$build/tools/pelorin-sim/pelorin-sim

cameras=${DEMO_CAMERAS:-cam-1}
cameras=${cameras// /} # "cam-1, cam-2" as well
rate=${DEMO_RATE:-1}
fail_rate=${DEMO_FAIL_RATE:-0}
secret=demo-secret
labels=person,car
run_dir=$build/run # under the build folder, which git ignores
sim_log=$run_dir/simulator.log
service_log=$run_dir/service.log

# Each camera's service gets a token of its own, as a host gives each plugin,
# so that the simulated host can tell whose heartbeat it receives. The
# simulator checks the camera ids before any of them is used further.
IFS=, read -ra camera_list <<<"$cameras"
token_of() { printf 'demo-token-%s' "$1"; }
camera_tokens=""
for camera in "${camera_list[@]}"; do
  camera_tokens+="${camera_tokens:+,}$camera=$(token_of "$camera")"
done

if [[ -n ${TESK_BASE_URL:-}${WEBHOOK_URL:-} ]]; then
  echo "run.sh: the demonstration ignores your exported TESK_*/WEBHOOK_* variables;" \
    "use --service-only to run against a real host" >&2
fi

rm -rf "$run_dir"
mkdir -p "$run_dir/snapshots" "$run_dir/state"
: >"$service_log"

# Every process is started in a session of its own, so that Ctrl-C (or any
# signal to this script's process group) reaches only this script and
# `tail`, which ignores SIGINT as every background job of a script does. The
# script then stops each process exactly once, by pid: the services first
# (nothing is left in flight), then the log relays (they end when their
# service has), the simulator, and `tail`, which follows the logs until the
# simulator has gone.
service_pids=()
relay_pids=()
relay_fd=""
sim_pid=""
tail_pid=""
stopping=""
starting=""
stop_pending=""

# True while process `pid` runs; a child that has ended but has not been
# waited for yet is a zombie ("Z") and counts as ended.
running() {
  local state=""
  { read -r _ _ state _ <"/proc/$1/stat"; } 2>/dev/null || return 1
  [[ $state != Z ]]
}

# Sends `signal` (none for "-") to the given processes, gives them 10 s to
# end, kills any that still run, and reaps them all.
end_processes() {
  local signal=$1 pid tries alive
  shift
  (($#)) || return 0
  if [[ $signal != - ]]; then kill "-$signal" "$@" 2>/dev/null || true; fi
  for ((tries = 0; tries < 100; tries++)); do
    alive=""
    for pid; do running "$pid" && alive=1; done
    [[ -n $alive ]] || break
    sleep 0.1
  done
  for pid; do
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  done
}

# Runs once, however the script ends. Its first line ignores further
# signals (it does not restore their default action), so that nothing can
# cut the stop short.
stop_all() {
  trap '' INT TERM HUP
  [[ -z $stopping ]] || return 0
  stopping=1
  end_processes TERM "${service_pids[@]}"
  if [[ -n $relay_fd ]]; then exec {relay_fd}>&-; fi
  end_processes - "${relay_pids[@]}"
  end_processes TERM ${sim_pid:+"$sim_pid"}
  end_processes - ${tail_pid:+"$tail_pid"}
  echo
  echo "Stopped. Snapshots: $run_dir/snapshots"
  echo "Service log: $service_log"
}

# A signal that arrives while a process is being started and recorded is
# acted on right after, so that no process escapes the stop.
# shellcheck disable=SC2317 # run by the trap below
on_signal() {
  if [[ -n $starting ]]; then
    stop_pending=1
    return
  fi
  stop_all
  exit 0
}
started() {
  starting=""
  if [[ -n $stop_pending ]]; then
    stop_all
    exit 0
  fi
}
trap on_signal INT TERM HUP
trap stop_all EXIT

starting=1
# The log exists before the loop below reads it: the background job opens
# it only when it runs, and a sed on a missing file would end this script.
: >"$sim_log"
setsid "$sim" --cameras "$cameras" --rate "$rate" --camera-tokens "$camera_tokens" \
  --secret "$secret" --fail-rate "$fail_rate" --save-snapshots "$run_dir/snapshots" \
  >"$sim_log" 2>&1 </dev/null &
sim_pid=$!
started

host_url="" hook_url=""
for _ in $(seq 300); do
  host_url=$(sed -n 's/^host //p' "$sim_log")
  hook_url=$(sed -n 's/^webhook //p' "$sim_log")
  [[ -n $host_url && -n $hook_url ]] && break
  if ! running "$sim_pid"; then
    cat "$sim_log" >&2
    echo "run.sh: the simulator did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z $host_url || -z $hook_url ]]; then
  echo "run.sh: the simulator printed no addresses; see $sim_log" >&2
  exit 1
fi

cat <<EOF

pelorin demonstration
  host API     $host_url  (simulated; each camera's token is $(token_of '<camera>'))
  webhook      $hook_url  (simulated receiver; secret $secret)
  cameras      $cameras  (detections per second: $rate each; one pelorin process per camera)
  forwarded    labels $labels, confidence 0.5 and above, with snapshots
  snapshots    $run_dir/snapshots
  state        $run_dir/state
  service log  $service_log  (every record, behind its camera)
  simulator    $sim_log
Deliveries appear below as they arrive; lines that start with a camera and
"time=" are the service's own log. Press Ctrl-C to stop.

EOF

# Shows the simulator's event lines (past its two address lines) and the
# service log as they grow.
starting=1
tail -q -s 0.5 -n +3 -f --pid="$sim_pid" "$sim_log" "$service_log" </dev/null &
tail_pid=$!
started

# Each service gets exactly these variables, whatever the caller exported.
# Its standard error goes through a relay that puts the camera in front of
# every line and appends it to the service log; the relay has a session of
# its own, so that no signal to this script's group can break the pipe.
for camera in "${camera_list[@]}"; do
  mkdir -p "$run_dir/state/$camera"
  starting=1
  # shellcheck disable=SC2016 # the relay's own bash expands its script
  exec {relay_fd}> >(exec setsid bash -c 'while IFS= read -r line || [[ -n $line ]]; do
      printf "%s  %s\n" "$1" "$line"
    done' relay "$camera" >>"$service_log")
  relay_pids+=($!)
  env -i PATH="$PATH" \
    TESK_BASE_URL="$host_url" TESK_API_TOKEN="$(token_of "$camera")" \
    WEBHOOK_URL="$hook_url" WEBHOOK_SECRET="$secret" \
    CAMERA_ID="$camera" LABELS="$labels" MINIMUM_CONFIDENCE=0.5 \
    INCLUDE_SNAPSHOT=true POLL_SECONDS=1 \
    TESK_PLUGIN_STATE_DIR="$run_dir/state/$camera" \
    setsid "$pelorin" 2>&"$relay_fd" {relay_fd}>&- </dev/null &
  service_pids+=($!)
  exec {relay_fd}>&-
  relay_fd=""
  started
done

# Until Ctrl-C, or until a process ends by itself, which is an error.
ended=""
status=0
wait -n -p ended "$sim_pid" "${service_pids[@]}" || status=$?
if [[ $ended == "$sim_pid" ]]; then
  echo "run.sh: the simulator stopped (status $status); stopping the services" >&2
else
  echo "run.sh: a pelorin process stopped (status $status); stopping the rest" >&2
fi
exit 1
