#!/usr/bin/env bash
# Builds every libFuzzer target (CMake targets whose names end in "_fuzzer") with clang in
# build-fuzz/ (or FUZZ_BUILD_DIR), every library they link instrumented as well, and runs them
# FUZZ_JOBS at a time (default: half the cores, at least 1). FUZZ_BUILD_ONLY=1 only builds them.
#
# Time: the whole stage gets FUZZ_BUDGET wall seconds (default 240), shared out by the number of
# fuzzers that run at once: each fuzzer runs budget * jobs / fuzzers seconds, at most 60 and at
# least 10. FUZZ_SECONDS, when set, is the time of each fuzzer instead.
#
# Each fuzzer keeps its corpus in <build dir>/corpus/<name> and also reads its seeds, the folder
# <name>.seeds beside its sources. A fuzzer whose final coverage ("cov:" in its log) is below its
# floor in scripts/fuzz-floors.txt fails, and so does a fuzzer without a floor there; a floor whose
# fuzzer the build no longer defines fails the stage, and so does a build with no fuzzer at all.
#
# Prints "fuzz ok <name> ..." per fuzzer that found nothing and kept its coverage; exits non-zero
# when a fuzzer crashed (its input is kept as <build dir>/artifacts/<name>-crash-*), fell below its
# floor, or a build failed. Extra arguments go to CMake's configure.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

dir=${FUZZ_BUILD_DIR:-build-fuzz}
floors_file=scripts/fuzz-floors.txt
budget=${FUZZ_BUDGET:-240}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
# Undefined behaviour ends the run like a crash, so that its input is kept and the stage fails.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# clang 14 cannot compile libstdc++'s std::expected (core::Result); clang 16 can once it
# announces the concepts level that libstdc++ checks for.
cc=clang cxx=clang++ cxxflags=""
if command -v clang++-16 >/dev/null 2>&1; then
  cc=clang-16 cxx=clang++-16 cxxflags="-D__cpp_concepts=202002L -Wno-macro-redefined"
fi

mkdir -p "$dir"
source scripts/ccache.sh
# No precompiled headers: the tree is small, and clang refuses one made under other flags.
# -O1 with line tables: libFuzzer's usual level, and much quicker to build with the sanitizers.
cmake -S . -B "$dir" -G Ninja -DMOVRA_FUZZ=ON -DMOVRA_BENCH=OFF -DMOVRA_PCH=OFF "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" "$@" \
  >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log"
  echo "fuzz: configure failed"
  exit 1
}

mapfile -t fuzzers < <(ninja -C "$dir" -t targets all 2>/dev/null |
  sed -n -E 's/^([A-Za-z0-9_]+_fuzzer): .*/\1/p' | grep -v '^cmake_' | sort -u)
if [ "${#fuzzers[@]}" = 0 ]; then
  echo "fuzz: the build defines no fuzzer, so nothing was fuzzed"
  exit 1
fi
# Every fuzzer with a floor must still be there: one renamed or dropped from the build would
# otherwise stop running without a word.
if [ -f "$floors_file" ]; then
  lost=0
  while read -r name _; do
    if ! printf '%s\n' "${fuzzers[@]}" | grep -qx "$name"; then
      echo "fuzz FAILED $name: it has a floor in $floors_file but the build defines no such fuzzer"
      lost=1
    fi
  done < <(grep -vE '^[[:space:]]*(#|$)' "$floors_file")
  [ "$lost" = 0 ] || exit 1
fi
if ! ninja -C "$dir" "${fuzzers[@]}"; then
  echo "fuzz: build failed"
  exit 1
fi
# FUZZ_BUILD_ONLY=1 stops here: CI builds the fuzzers while earlier stages' tests run.
[ "${FUZZ_BUILD_ONLY:-}" = 1 ] && exit 0

if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds=$FUZZ_SECONDS
  echo "fuzz: ${#fuzzers[@]} fuzzers, $jobs at a time, ${seconds} s each (FUZZ_SECONDS)"
else
  seconds=$(( budget * jobs / ${#fuzzers[@]} ))
  [ "$seconds" -gt 60 ] && seconds=60
  [ "$seconds" -lt 10 ] && seconds=10
  echo "fuzz: ${#fuzzers[@]} fuzzers, $jobs at a time, ${seconds} s each (budget ${budget} s)"
fi

# The floor of a fuzzer, or nothing when it has none.
floor_of() {
  [ -f "$floors_file" ] || return 0
  awk -v n="$1" '$1 == n && $2 ~ /^[0-9]+$/ { print $2; exit }' "$floors_file"
}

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
  log="$dir/logs/$name.log"
  if [ "$(cat "$dir/logs/$name.rc" 2>/dev/null)" != 0 ]; then
    echo "fuzz FAILED $name (log: $log)"
    tail -n 40 "$log"
    rc=1
    continue
  fi
  # The last status line (libFuzzer's "DONE" line) holds the final figures.
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  floor=$(floor_of "$name")
  if [ -z "$floor" ]; then
    echo "fuzz FAILED $name: no coverage floor in $floors_file (coverage ${cov:-unknown})"
    rc=1
  elif [ -z "$cov" ]; then
    echo "fuzz FAILED $name: its log gives no coverage figure, floor $floor (log: $log)"
    rc=1
  elif [ "$cov" -lt "$floor" ]; then
    echo "fuzz FAILED $name: coverage $cov is below its floor $floor (log: $log)"
    rc=1
  else
    echo "fuzz ok $name (cov $cov, ft ${ft:-?}, floor $floor)"
  fi
done
exit "$rc"
