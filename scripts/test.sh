#!/usr/bin/env bash
# Builds everything and runs every test (unit, multi-process, namespace and page tests).
# Extra arguments go to ctest (for example -L unit, or -R relay).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
scripts/build.sh
cd "$dir"
ctest --output-on-failure -j "$(nproc)" "$@"
