#!/usr/bin/env bash
# Installs what is missing, builds in Release mode and starts the service with
# the environment variables exported by the caller.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j2 --target pelorin
exec build-release/plugins/pelorin/cmd/pelorin/pelorin
