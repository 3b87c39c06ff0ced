#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, plus any
# further packages named as arguments.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libboost-url1.81-dev nlohmann-json3-dev rapidjson-dev libutf8proc-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libjpeg62-turbo-dev
  strace libbenchmark-dev
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
