#!/usr/bin/env bash
# Checks the two built packages as a machine that installs them would use
# them: unpacks both with dpkg-deb into one temporary root, checks their
# dependencies, renders their manual pages (the simulator's must name every
# option its --help lists), compares the documentation and the receiver
# recipe they hold with the source tree, and runs the README's quick start
# from the unpacked files (its ports, paths and state directory replaced by
# free ones) until the simulator has accepted a signed delivery with its
# snapshot; then stops both, each of which must exit 0. Packages of another
# architecture (arm64 ones on an amd64 machine) run under QEMU's user mode.
#
#   bash scripts/package_test.sh PELORIN.deb PELORIN-SIM.deb
set -euo pipefail
source "$(dirname "$0")/lib.sh"
help_if_asked "$@"
(($# == 2)) || fail "usage: package_test.sh PELORIN.deb PELORIN-SIM.deb"
deb=$1
sim_deb=$2
work=$(mktemp -d)
remove_at_exit "$work"
# Manual pages rendered in ASCII, whatever the caller's locale.
export LC_ALL=C

fail() {
  echo "package_test.sh: $*" >&2
  for f in sim.out service.err; do
    [[ -s $work/$f ]] && sed "s/^/  $f | /" "$work/$f" >&2
  done
  exit 1
}

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$sim_deb" "$root"
service=$root/usr/libexec/pelorin/pelorin
sim=$root/usr/bin/pelorin-sim
[[ -x $service ]] || fail "$(basename "$deb") holds no /usr/libexec/pelorin/pelorin"
[[ -x $sim ]] || fail "$(basename "$sim_deb") holds no /usr/bin/pelorin-sim"
# What runs the packages' programs: nothing for this machine's, QEMU for
# arm64's (their libraries are Debian's arm64 ones, installed with the
# cross-build's tools).
emulator=""
deb_arch=$(dpkg-deb -f "$deb" Architecture)
if [[ $deb_arch != "$(dpkg --print-architecture)" ]]; then
  [[ $deb_arch == arm64 ]] || fail "cannot run packages of $deb_arch here"
  emulator=$(command -v qemu-aarch64-static) || fail "arm64 packages need qemu-user-static"
fi

# The dependencies come from each binary, and the simulator's libraries stay
# out of the service's package.
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libcurl4* && $depends == *libssl3* ]] ||
  fail "the service's dependencies were not found in the binary: Depends: $depends"
[[ $depends != *libjpeg* && $depends != *httplib* ]] ||
  fail "the service's package depends on the simulator's libraries: Depends: $depends"
sim_depends=$(dpkg-deb -f "$sim_deb" Depends)
[[ $sim_depends == *libjpeg* && $sim_depends == *httplib* ]] ||
  fail "the simulator's dependencies were not found in the binary: Depends: $sim_depends"

# Renders manual page PAGE into FILE; it must render without warnings and
# without a leftover placeholder.
render() {
  local page=$1 file=$2 warnings
  warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >"$file") || fail "man could not render $page"
  [[ -z $warnings ]] || fail "$page renders with warnings: $warnings"
  ! grep -Eq '@[A-Za-z_]+@' "$file" || fail "$page holds a placeholder: $(grep -E '@[A-Za-z_]+@' "$file")"
}
render "$root/usr/share/man/man8/pelorin.8.gz" "$work/page.txt"
grep -Eq 'pelorin +- +forward +one +camera' "$work/page.txt" || fail "the manual page lacks its name line"
render "$root/usr/share/man/man1/pelorin-sim.1.gz" "$work/sim-page.txt"
$emulator "$sim" --help >"$work/sim-help.txt"
while read -r option; do
  grep -qF -- "$option" "$work/sim-page.txt" || fail "pelorin-sim(1) does not name $option"
done < <(grep -oE -- '--[a-z][a-z-]+' "$work/sim-help.txt" | sort -u)

# The documentation is the source tree's, compressed; the recipe installs the
# command from the package's copy, so it must be executable.
doc=$root/usr/share/doc/pelorin
for f in README.md docs/operations.md docs/receivers.md docs/confinement.md \
  examples/webhook/README.md; do
  [[ -f $doc/$f.gz ]] || fail "the package holds no $f.gz"
  gzip -dc "$doc/$f.gz" | cmp -s - "$source_tree/$f" || fail "the package's $f.gz differs from $f"
done
for f in hooks.json store-delivery; do
  cmp -s "$doc/examples/webhook/$f" "$source_tree/examples/webhook/$f" ||
    fail "the package's $f differs from examples/webhook/$f"
done
[[ $(stat -c %a "$doc/examples/webhook/store-delivery") == 755 ]] ||
  fail "the package's store-delivery has mode $(stat -c %a "$doc/examples/webhook/store-delivery"), not 755"

# The quick start: its first shell block starts the simulator in the
# background, the rest is the service's command.
quick_start=$(awk '/^## / { in_section = ($0 == "## Quick start") }
  in_section && /^```sh$/ { in_block = 1; next }
  in_block && /^```$/ { exit }
  in_block { print }' "$source_tree/README.md")
sim_line=$(head -n 1 <<<"$quick_start")
service_command=$(tail -n +2 <<<"$quick_start")
[[ $sim_line == "pelorin-sim "*" &" ]] || fail "the quick start does not start pelorin-sim first: $sim_line"
[[ $service_command == *" /usr/libexec/pelorin/pelorin" ]] ||
  fail "the quick start does not end with the installed service: $service_command"
host_port=$(grep -oE -- '--host-port [0-9]+' <<<"$sim_line" | cut -d' ' -f2)
hook_port=$(grep -oE -- '--webhook-port [0-9]+' <<<"$sim_line" | cut -d' ' -f2)
[[ -n $host_port && -n $hook_port ]] || fail "the quick start gives pelorin-sim no ports: $sim_line"

# Free ports instead of the fixed ones (the later option wins).
sim_command=${sim_line% &}
sim_command="$emulator $sim ${sim_command#pelorin-sim }"
env -i PATH="$root/usr/bin:/usr/bin:/bin" bash -c "exec $sim_command --host-port 0 --webhook-port 0" \
  >"$work/sim.out" 2>&1 </dev/null &
sim_pid=$!
kill_at_exit "$sim_pid"
addresses() { grep -q '^webhook ' "$work/sim.out"; }
eventually addresses || fail "the simulator printed no addresses"
host_authority=$(sed -n 's|^host http://||p' "$work/sim.out")
hook_authority=$(sed -n 's|^webhook http://\([^/]*\)/.*|\1|p' "$work/sim.out")
service_command=${service_command//127.0.0.1:$host_port/$host_authority}
service_command=${service_command//127.0.0.1:$hook_port/$hook_authority}
service_command=${service_command//\/usr\/libexec\/pelorin\/pelorin/$emulator $service}
state_setting=$(grep -oE 'TESK_PLUGIN_STATE_DIR=[^ ]+' <<<"$service_command")
service_command=${service_command//"$state_setting"/TESK_PLUGIN_STATE_DIR=$work/state}
env -i PATH=/usr/bin:/bin bash -c "exec $service_command" 2>"$work/service.err" </dev/null &
service_pid=$!
kill_at_exit "$service_pid"
delivered() { grep -Eq ' hook  cam-1:detection:[0-9]+ .* sig=ok  snapshot=[0-9]+ bytes .* -> 204$' "$work/sim.out"; }
eventually delivered || fail "no signed delivery with its snapshot was accepted"
# Nothing is logged while all is well. (Checked before the stop, which logs
# the pass it may cut off.)
[[ ! -s $work/service.err ]] || fail "the service logged a failure"
! grep -E ' hook  ' "$work/sim.out" | grep -vEq ' hook  [^ ]+  (person|car) ' ||
  fail "a detection outside the quick start's LABELS was delivered"

stop "$service_pid" "the unpacked service"
stop "$sim_pid" "pelorin-sim"
! grep -v 'level=WARN msg=poll err=".*: context canceled"$' "$work/service.err" ||
  fail "the service logged more than its stop"
echo "package_test.sh: $(basename "$deb") and $(basename "$sim_deb") unpacked, their manual pages" \
  "render, their documents match, the README's quick start delivered"
