#!/usr/bin/env bash
# Builds the Debian package of the service in build-package/ (Release, with
# Debian's hardening flags), checks it with lintian, which must report no
# error or warning, and prints the package's path on standard output;
# everything else goes to standard error.
#
#   bash scripts/package.sh
#   PELORIN_DEB_MAINTAINER='Name <address>' bash scripts/package.sh
#                      the package's maintainer (default: a placeholder that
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
# Only what the package holds: the tests, benchmarks and simulator are not
# built here.
cmake_build "$build" pelorin package_docs
rm -f "$build"/pelorin_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/pelorin_*.deb)

echo "lintian $(lintian --version | cut -d' ' -f2):"
lintian --fail-on error,warning --display-info --pedantic "$deb" || {
  echo "package.sh: lintian reports an error or a warning in $deb" >&2
  exit 1
}
echo "$deb" >&3
