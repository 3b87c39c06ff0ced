#!/usr/bin/env bash
# Checks the C++ code's habits: every C++ file of the tree is formatted as
# .clang-format says (clang-format 19 would change nothing), and clang-tidy
# 19 finds nothing in the product code (plugins/, tests excluded) with the
# checks of .clang-tidy. Prints each finding with its file and line, and
# fails when there is any. Configures build-tidy/ for the compile commands.
#
#   bash scripts/lint.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
help_if_asked "$@"
install_deps "${lint_packages[@]}"

status=0
echo "clang-format: every C++ file" >&2
if ! git ls-files -z '*.cc' '*.h' | xargs -0 clang-format-19 --dry-run --Werror; then
  echo "lint.sh: clang-format would change the lines above: run" \
    "git ls-files '*.cc' '*.h' | xargs clang-format-19 -i" >&2
  status=1
fi

echo "clang-tidy: the product code" >&2
cmake_configure build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
if ! git ls-files -z -- 'plugins/*.cc' ':(exclude)plugins/**/*_test.cc' |
  xargs -0 -r -P2 -n4 clang-tidy-19 -p build-tidy --quiet 2>/dev/null; then
  echo "lint.sh: clang-tidy reports the findings above (.clang-tidy names the checks)" >&2
  status=1
fi
exit "$status"
