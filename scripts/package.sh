#!/usr/bin/env bash
# Builds the two Debian packages in build-package/ (Release, with Debian's
# hardening flags): pelorin, the service, and pelorin-sim, the stand-in host
# and receiver. Checks each with lintian, which must report no error or
# warning, and prints their paths on standard output, the service's first,
# one a line; everything else goes to standard error.
#
#   bash scripts/package.sh
#   bash scripts/package.sh --arch arm64
#                      the arm64 packages, cross-built with Debian's
#                      aarch64-linux-gnu compiler against Debian's arm64
#                      libraries (installed first) in build-package-arm64/
#   PELORIN_DEB_MAINTAINER='Name <address>' bash scripts/package.sh
#                      the packages' maintainer (default: a placeholder that
#                      no mail reaches; whoever distributes it sets theirs)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"
exec 3>&1 1>&2
arch=$(dpkg --print-architecture)
case "${1:-}" in
  "") ;;
  --arch) arch=${2:?--arch needs an architecture} ;;
  *) fail "unknown argument $1 (--arch arm64, or nothing)" ;;
esac

build="build-package"
cross=()
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  [[ $arch == arm64 ]] || fail "no cross-build for $arch (arm64 only)"
  install_deps --arch "$arch"
  build="build-package-$arch"
  cross=(-DCMAKE_TOOLCHAIN_FILE="$source_tree/cmake/aarch64-linux-gnu.cmake")
  # dpkg-buildflags then gives the target's flags (arm64's branch
  # protection, not amd64's control-flow protection), and dpkg-shlibdeps
  # reads the target's libraries with the target's objdump.
  eval "$(CC=aarch64-linux-gnu-gcc dpkg-architecture -a "$arch" -s)"
else
  install_deps
fi
# The flags Debian builds its own packages with, all hardening included
# (stack protector, fortified functions, read-only relocations, PIE).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake_configure "$build" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DPELORIN_TRAP_UNLISTED_CALLS=OFF \
  -DPELORIN_DEB_MAINTAINER="${PELORIN_DEB_MAINTAINER:-}" >/dev/null
# Only what the packages hold: the tests and benchmarks are not built here.
cmake_build "$build" pelorin pelorin-check pelorin-sim package_docs
rm -f "$build"/pelorin_*.deb "$build"/pelorin-sim_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/pelorin_*_"$arch".deb "$build"/pelorin-sim_*_"$arch".deb)

echo "lintian $(lintian --version | cut -d' ' -f2):"
for deb in "${debs[@]}"; do
  lintian --fail-on error,warning --display-info --pedantic "$deb" || {
    echo "package.sh: lintian reports an error or a warning in $deb" >&2
    exit 1
  }
done
printf '%s\n' "${debs[@]}" >&3
