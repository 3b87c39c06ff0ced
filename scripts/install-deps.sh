#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, plus any
# further packages named as arguments.
#
#   bash scripts/install-deps.sh [--arch arm64] [PACKAGE...]
#       --arch arm64: also what cross-building for arm64 and testing that
#       build under QEMU need: Debian's cross compiler, QEMU's user mode and
#       the arm64 libraries (dpkg --add-architecture arm64 first)
set -euo pipefail
arch=""
if [[ ${1:-} == --arch ]]; then
  arch=${2:?--arch needs an architecture}
  shift 2
  [[ $arch == arm64 || $arch == "$(dpkg --print-architecture)" ]] ||
    { echo "install-deps.sh: no cross-build for $arch (arm64 only)" >&2; exit 2; }
  [[ $arch == "$(dpkg --print-architecture)" ]] && arch=""
fi
packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libboost-url1.81-dev nlohmann-json3-dev rapidjson-dev libutf8proc-dev
  # The service's confinement: its system call filter.
  libseccomp-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libjpeg62-turbo-dev
  strace libbenchmark-dev
  # The Debian package: its build, its dependencies, its check, its manual page.
  dpkg-dev file lintian man-db groff-base
  # Peers of the end-to-end tests: the receiver recipe (and the openssl that
  # makes its secret), the receiver in Python of docs/receivers.md and a real proxy
  # (tinyproxy-bin is the program alone, with no service that starts itself).
  webhook openssl python3 tinyproxy-bin
  # A receiver that speaks only HTTP/2, on a library that shares no code with
  # the service's client.
  python3-h2
  # The benchmark's real web server for the host and the webhook.
  nginx
  # The check of the shell scripts that scripts/test.sh runs first.
  shellcheck
  # Peers of the opt-in extras' tests: promtool checks the metrics file.
  prometheus
  "$@"
)
# node and npm run the receiver that verifies Standard Webhooks signatures
# with the npm reference library (the tests install it from the committed
# lock file). A node that came from elsewhere (NodeSource's package bundles
# npm) serves as well as Debian's, and Debian's npm would conflict with it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
if [[ -n $arch ]]; then
  # The cross compiler, QEMU's user mode to run what it builds, and the
  # target's own libraries, which multiarch installs beside the machine's
  # (the same versions: Debian builds both from one source).
  packages+=(crossbuild-essential-"$arch" qemu-user-static)
  for p in libcurl4-openssl-dev libssl-dev libboost-url1.81-dev libutf8proc-dev libseccomp-dev \
    libgtest-dev libgmock-dev libcpp-httplib-dev libjpeg62-turbo-dev libbenchmark-dev; do
    packages+=("$p:$arch")
  done
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    # Its package lists come with the apt-get update below, which runs
    # since the target's libraries are missing.
    $SUDO dpkg --add-architecture "$arch"
  fi
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # Packages with a service (nginx, webhook) must not start it: the tests and
  # benchmarks start their own, on loopback ports. Without a policy that
  # already says so, one that refuses every start holds for the install.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  $SUDO apt-get update
  status=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}" ||
    status=$?
  if ((own_policy)); then $SUDO rm -f "$policy"; fi
  if ((status != 0)); then exit "$status"; fi
fi
