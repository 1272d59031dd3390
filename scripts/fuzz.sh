#!/usr/bin/env bash
# Builds every libFuzzer target (CMake targets whose names end in "_fuzzer") with clang in
# build-fuzz/ (or FUZZ_BUILD_DIR) and runs each for FUZZ_SECONDS (default 60), FUZZ_JOBS at a time
# (default: half the cores). Each fuzzer keeps its corpus in <build dir>/corpus/<name>; a seed
# folder <name>.seeds beside its sources, when present, is read as well. Prints "fuzz ok <name>"
# per fuzzer that found nothing; exits non-zero when a fuzzer crashed (its input is kept as
# <build dir>/artifacts/<name>-crash-*) or a build failed. Extra arguments go to CMake's configure.
set -uo pipefail
cd "$(dirname "$0")/.."

dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

# clang 14 cannot compile libstdc++'s std::expected (core::Result); clang 16 can once it
# announces the concepts level that libstdc++ checks for.
cc=clang cxx=clang++ cxxflags=""
if command -v clang++-16 >/dev/null 2>&1; then
  cc=clang-16 cxx=clang++-16 cxxflags="-D__cpp_concepts=202002L -Wno-macro-redefined"
fi

mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DMOVRA_FUZZ=ON -DMOVRA_BENCH=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" "$@" \
  >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log"
  echo "fuzz: configure failed"
  exit 1
}

mapfile -t fuzzers < <(ninja -C "$dir" -t targets all 2>/dev/null |
  sed -n -E 's/^([A-Za-z0-9_]+_fuzzer): .*/\1/p' | grep -v '^cmake_' | sort -u)
if [ "${#fuzzers[@]}" = 0 ]; then
  echo "fuzz: no fuzzers"
  exit 0
fi
if ! ninja -C "$dir" "${fuzzers[@]}"; then
  echo "fuzz: build failed"
  exit 1
fi

mkdir -p "$dir/artifacts" "$dir/logs"
run_one() {
  local name=$1 bin seeds=()
  bin=$(find "$dir" -type f -name "$name" -perm -u+x | head -1)
  if [ -z "$bin" ]; then
    echo "missing binary" >"$dir/logs/$name.log"
    return 1
  fi
  mkdir -p "$dir/corpus/$name"
  while IFS= read -r s; do seeds+=("$s"); done < <(find src tests -type d -name "$name.seeds" 2>/dev/null)
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "${seeds[@]}" \
    >"$dir/logs/$name.log" 2>&1
}

rm -f "$dir"/logs/*.rc
for name in "${fuzzers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  (run_one "$name"; echo $? >"$dir/logs/$name.rc") &
done
wait
rc=0
for name in "${fuzzers[@]}"; do
  if [ "$(cat "$dir/logs/$name.rc" 2>/dev/null)" = 0 ]; then
    echo "fuzz ok $name"
  else
    echo "fuzz FAILED $name (log: $dir/logs/$name.log)"
    tail -n 40 "$dir/logs/$name.log"
    rc=1
  fi
done
exit "$rc"
