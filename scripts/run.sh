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
set -euo pipefail
cd "$(dirname "$0")/.."

mode=demo
case "${1:-}" in
  "") ;;
  --service-only) mode=service ;;
  -h | --help)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "run.sh: unknown argument \"$1\" (use --service-only, --help or nothing)" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

if [[ $mode == service ]]; then
  cmake --build "$build" -j2 --target pelorin
  exec "$build/plugins/pelorin/cmd/pelorin/pelorin"
fi

cmake --build "$build" -j2 --target pelorin pelorin-sim
pelorin=$build/plugins/pelorin/cmd/pelorin/pelorin
sim=$build/tools/pelorin-sim/pelorin-sim

cameras=${DEMO_CAMERAS:-cam-1}
rate=${DEMO_RATE:-1}
fail_rate=${DEMO_FAIL_RATE:-0}
token=demo-token
secret=demo-secret
labels=person,car
run_dir=$PWD/$build/run # under the build folder, which git ignores
log=$run_dir/simulator.log

if [[ -n ${TESK_BASE_URL:-}${WEBHOOK_URL:-} ]]; then
  echo "run.sh: the demonstration ignores your exported TESK_*/WEBHOOK_* variables;" \
    "use --service-only to run against a real host" >&2
fi

rm -rf "$run_dir"
mkdir -p "$run_dir/snapshots" "$run_dir/state"

# Every process is started in a session of its own, so that Ctrl-C reaches
# only this script, which then stops each of them exactly once, by pid:
# the services first (nothing is left in flight), then the simulator.
service_pids=()
sim_pid=""
tail_pid=""
stop_all() {
  trap - INT TERM HUP EXIT
  local pid
  for pid in "${service_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${service_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $sim_pid ]]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  # tail follows the simulator's log until the simulator has gone.
  if [[ -n $tail_pid ]]; then wait "$tail_pid" 2>/dev/null || true; fi
}
trap 'stop_all; echo; echo "Stopped. Snapshots: $run_dir/snapshots"; exit 0' INT TERM HUP
trap stop_all EXIT

setsid "$sim" --cameras "$cameras" --rate "$rate" --token "$token" --secret "$secret" \
  --fail-rate "$fail_rate" --save-snapshots "$run_dir/snapshots" >"$log" 2>&1 &
sim_pid=$!

host_url="" hook_url=""
for _ in $(seq 300); do
  host_url=$(sed -n 's/^host //p' "$log")
  hook_url=$(sed -n 's/^webhook //p' "$log")
  [[ -n $host_url && -n $hook_url ]] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$log" >&2
    echo "run.sh: the simulator did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z $host_url || -z $hook_url ]]; then
  echo "run.sh: the simulator printed no addresses; see $log" >&2
  exit 1
fi

# Each service gets exactly these variables, whatever the caller exported.
for camera in ${cameras//,/ }; do
  mkdir -p "$run_dir/state/$camera"
  env -i PATH="$PATH" \
    TESK_BASE_URL="$host_url" TESK_API_TOKEN="$token" \
    WEBHOOK_URL="$hook_url" WEBHOOK_SECRET="$secret" \
    CAMERA_ID="$camera" LABELS="$labels" MINIMUM_CONFIDENCE=0.5 \
    INCLUDE_SNAPSHOT=true POLL_SECONDS=1 \
    TESK_PLUGIN_STATE_DIR="$run_dir/state/$camera" \
    setsid "$pelorin" &
  service_pids+=($!)
done

cat <<EOF

pelorin demonstration
  host API   $host_url  (simulated; token $token)
  webhook    $hook_url  (simulated receiver; secret $secret)
  cameras    $cameras  (detections per second: $rate each; one pelorin process per camera)
  forwarded  labels $labels, confidence 0.5 and above, with snapshots
  snapshots  $run_dir/snapshots
  state      $run_dir/state
  log        $log
Deliveries appear below as they arrive; lines starting "time=" are the
service's own log. Press Ctrl-C to stop.

EOF

tail -n +3 -f --pid="$sim_pid" "$log" &
tail_pid=$!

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
