#!/usr/bin/env bash
# Configures and builds the project in build/ (or the folder in BUILD_DIR). Extra arguments go to
# CMake's configure step; BUILD_TARGET names one target to build instead of all. Compiles go
# through ccache when it is there (CCACHE_DISABLE=1 turns it off); paths are hashed relative to
# the source root, so clones in other folders share the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
