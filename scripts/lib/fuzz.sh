# Shared by the fuzz steps of scripts/test.d: builds the libFuzzer targets with clang into build/fuzz and
# runs one for a bounded number of inputs from a seed folder. Sourced, not run.
#   fuzz_build TARGET        builds one target (the others' objects are shared, see fuzz/CMakeLists.txt)
#   fuzz_build_all           builds every target in one go (scripts/test, before the fuzz steps)
#   fuzz_run TARGET SEEDS RUNS MAX_LEN [TIMEOUT]
# A run stops after RUNS inputs or after CORVANTI_FUZZ_TIME seconds (150 unless set; scripts/test sets it
# from one budget for all the fuzz steps, scripts/lib/steps.sh). Once scripts/test has built every
# target (CORVANTI_FUZZ_BUILT=1), a step does not build its own again: the steps run side by side, and two
# builds in one folder at once would step on each other.

fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fuzz_build_dir="$fuzz_root/build/fuzz"

fuzz_configure() {
  export CCACHE_BASEDIR="$fuzz_root"
  export CCACHE_NOHASHDIR=1
  mkdir -p "$fuzz_build_dir"
  # Once configured, the build itself runs CMake again when a CMakeLists.txt changes.
  [ -f "$fuzz_build_dir/build.ninja" ] ||
    cmake -S "$fuzz_root" -B "$fuzz_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCORVANTI_FUZZ=ON
}

fuzz_build() {
  local target=$1
  [ "${CORVANTI_FUZZ_BUILT:-}" = 1 ] && return 0
  mkdir -p "$fuzz_build_dir"
  if ! { fuzz_configure &&
         cmake --build "$fuzz_build_dir" --target "$target" -j "${CORVANTI_BUILD_JOBS:-$(nproc)}"; } \
       >"$fuzz_build_dir/build-$target.log" 2>&1; then
    tail -30 "$fuzz_build_dir/build-$target.log"
    echo "$target: the fuzz target does not build"
    exit 1
  fi
}

fuzz_build_all() {
  mkdir -p "$fuzz_build_dir"
  if ! { fuzz_configure && cmake --build "$fuzz_build_dir" --target fuzz_all -j "${CORVANTI_BUILD_JOBS:-$(nproc)}"; } \
       >"$fuzz_build_dir/build-all.log" 2>&1; then
    tail -30 "$fuzz_build_dir/build-all.log"
    echo "the fuzz targets do not build"
    exit 1
  fi
}

fuzz_run() {
  local target=$1 seeds=$2 runs=$3 max_len=$4 timeout=${5:-20}
  local work="$fuzz_build_dir/corpus-$target" log="$fuzz_build_dir/$target.log" limit
  limit=${CORVANTI_FUZZ_TIME:-150}
  rm -rf "$work"
  mkdir -p "$work"
  echo "$target: $(ls "$seeds" | wc -l) seeds, $runs runs, at most ${limit} s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$fuzz_build_dir/fuzz/$target" -runs="$runs" -max_len="$max_len" -timeout="$timeout" -rss_limit_mb=2048 \
    -max_total_time="$limit" -print_final_stats=1 -artifact_prefix="$fuzz_build_dir/$target-" "$work" "$seeds" 2>"$log" || {
      tail -50 "$log"
      echo "$target: FAILED"
      exit 1
    }
  tail -12 "$log" | grep -E "stat::number_of_executed_units|Done" || true
  echo "$target: passed"
}
