#!/usr/bin/env bash
# Checks a built package as a machine that installs it would use it: unpacks
# it with dpkg-deb into a temporary root, renders its manual page, checks the
# receiver recipe's files that the README installs from it, and runs the
# unpacked service against pelorin-sim until one signed delivery has been
# accepted; then stops both, each of which must exit 0.
#
#   bash scripts/package_test.sh PACKAGE.deb PELORIN-SIM
set -euo pipefail
source "$(dirname "$0")/lib.sh"
help_if_asked "$@"
deb=$1
sim=$2
work=$(mktemp -d)
remove_at_exit "$work"

fail() {
  echo "package_test.sh: $*" >&2
  for f in sim.out service.err; do
    [[ -s $work/$f ]] && sed "s/^/  $f | /" "$work/$f" >&2
  done
  exit 1
}

root=$work/root
dpkg-deb -x "$deb" "$root"
service=$root/usr/libexec/pelorin/pelorin
[[ -x $service ]] || fail "the package holds no $service"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libcurl4* && $depends == *libssl3* ]] ||
  fail "the dependencies were not found in the binary: Depends: $depends"

page=$root/usr/share/man/man8/pelorin.8.gz
warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >"$work/page.txt") ||
  fail "man could not render $page"
[[ -z $warnings ]] || fail "the manual page renders with warnings: $warnings"
grep -Eq 'pelorin +- +forward +one +camera' "$work/page.txt" || fail "the manual page lacks its name line"
! grep -Eq '@[A-Za-z_]+@' "$work/page.txt" || fail "the manual page holds a placeholder: $(grep -E '@[A-Za-z_]+@' "$work/page.txt")"

# The recipe installs the command from the package's copy, so it must be the
# source tree's file and executable.
examples=$root/usr/share/doc/pelorin/examples/webhook
for f in hooks.json store-delivery; do
  cmp -s "$examples/$f" "$source_tree/examples/webhook/$f" ||
    fail "the package's $f differs from examples/webhook/$f"
done
[[ $(stat -c %a "$examples/store-delivery") == 755 ]] ||
  fail "the package's store-delivery has mode $(stat -c %a "$examples/store-delivery"), not 755"

"$sim" --camera-tokens cam-1=package-token --secret package-secret --rate 5 --seed 1 \
  >"$work/sim.out" 2>&1 </dev/null &
sim_pid=$!
kill_at_exit "$sim_pid"
addresses() { grep -q '^webhook ' "$work/sim.out"; }
eventually addresses || fail "the simulator printed no addresses"
host_url=$(sed -n 's/^host //p' "$work/sim.out")
hook_url=$(sed -n 's/^webhook //p' "$work/sim.out")

env -i TESK_BASE_URL="$host_url" TESK_API_TOKEN=package-token \
  WEBHOOK_URL="$hook_url" WEBHOOK_SECRET=package-secret CAMERA_ID=cam-1 \
  INCLUDE_SNAPSHOT=true POLL_SECONDS=1 TESK_PLUGIN_STATE_DIR="$work/state" \
  "$service" 2>"$work/service.err" </dev/null &
service_pid=$!
kill_at_exit "$service_pid"
delivered() { grep -Eq ' hook  cam-1:detection:[0-9]+ .* sig=ok  snapshot=[0-9]+ bytes .* -> 204' "$work/sim.out"; }
eventually delivered || fail "no delivery was accepted"

stop "$service_pid" "the unpacked service"
stop "$sim_pid" "pelorin-sim"
[[ ! -s $work/service.err ]] || fail "the service logged a failure"
echo "package_test.sh: $(basename "$deb") unpacked, its manual page renders, its recipe files match, its service delivered"
