#!/usr/bin/env bash
# Builds the two Debian packages in build-package/ (Release, with Debian's
# hardening flags): pelorin, the service, and pelorin-sim, the stand-in host
# and receiver. Checks each with lintian, which must report no error or
# warning, and prints their paths on standard output, the service's first,
# one a line; everything else goes to standard error.
#
#   bash scripts/package.sh
#   PELORIN_DEB_MAINTAINER='Name <address>' bash scripts/package.sh
#                      the packages' maintainer (default: a placeholder that
#                      no mail reaches; whoever distributes it sets theirs)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"
exec 3>&1 1>&2
install_deps

build="build-package"
# The flags Debian builds its own packages with, all hardening included
# (stack protector, fortified functions, read-only relocations, PIE).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake_configure "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DPELORIN_TRAP_UNLISTED_CALLS=OFF \
  -DPELORIN_DEB_MAINTAINER="${PELORIN_DEB_MAINTAINER:-}" >/dev/null
# Only what the packages hold: the tests and benchmarks are not built here.
cmake_build "$build" pelorin pelorin-check pelorin-sim package_docs
rm -f "$build"/pelorin_*.deb "$build"/pelorin-sim_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/pelorin_*.deb "$build"/pelorin-sim_*.deb)

echo "lintian $(lintian --version | cut -d' ' -f2):"
for deb in "${debs[@]}"; do
  lintian --fail-on error,warning --display-info --pedantic "$deb" || {
    echo "package.sh: lintian reports an error or a warning in $deb" >&2
    exit 1
  }
done
printf '%s\n' "${debs[@]}" >&3
