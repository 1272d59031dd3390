#!/usr/bin/env bash
# Configures and builds the project in build/ (or the folder in BUILD_DIR). Extra arguments go to
# CMake's configure step; BUILD_TARGET names one target to build instead of all. Compiles go
# through ccache when it is there (scripts/ccache.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
source scripts/ccache.sh
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
