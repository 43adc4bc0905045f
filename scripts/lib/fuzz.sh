# Shared by the fuzz steps of scripts/test.d: builds the libFuzzer targets with clang into build/fuzz and
# runs one for a bounded number of inputs from a seed folder. Sourced, not run.
#   fuzz_build TARGET        builds one target (the others' objects are shared, see fuzz/CMakeLists.txt)
#   fuzz_build_all           builds every target in one go (scripts/test, before the fuzz steps)
#   fuzz_run TARGET SEEDS RUNS MAX_LEN [TIMEOUT]
# A run stops after RUNS inputs or at its time limit: CORVANTI_FUZZ_TIME seconds (150 unless set), or,
# when CORVANTI_FUZZ_DEADLINE is set (seconds since the epoch; scripts/test sets it from one budget for
# all the fuzz steps), an equal part of the time left among this step and the fuzz steps after it, so
# that a run that ends early leaves its time to the next ones.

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

# The time limit of this step's run, in whole seconds (at least 10).
fuzz_time_limit() {
  if [ -z "${CORVANTI_FUZZ_DEADLINE:-}" ]; then
    echo "${CORVANTI_FUZZ_TIME:-150}"
    return
  fi
  # scripts/test runs its steps in the order of this glob; count the fuzz steps from this one on.
  local step left=0 seen=0 limit
  for step in "$fuzz_root"/scripts/test.d/*; do
    [ "$step" -ef "$0" ] && seen=1
    if [ "$seen" = 1 ] && [ -x "$step" ] && grep -q 'lib/fuzz\.sh' "$step"; then
      left=$((left + 1))
    fi
  done
  [ "$left" -gt 0 ] || left=1
  limit=$(( (CORVANTI_FUZZ_DEADLINE - $(date +%s)) / left ))
  [ "$limit" -ge 10 ] || limit=10
  echo "$limit"
}

fuzz_run() {
  local target=$1 seeds=$2 runs=$3 max_len=$4 timeout=${5:-20}
  local work="$fuzz_build_dir/corpus-$target" log="$fuzz_build_dir/$target.log" limit
  limit=$(fuzz_time_limit)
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
