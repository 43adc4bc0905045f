# Shared by the fuzz steps of scripts/test.d: builds a libFuzzer target with clang into build/fuzz and
# runs it for a bounded number of inputs from a seed folder. Sourced, not run.
#   fuzz_build TARGET
#   fuzz_run TARGET SEEDS RUNS MAX_LEN

fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fuzz_build_dir="$fuzz_root/build/fuzz"

fuzz_build() {
  local target=$1
  export CCACHE_BASEDIR="$fuzz_root"
  export CCACHE_NOHASHDIR=1
  mkdir -p "$fuzz_build_dir"
  if ! { cmake -S "$fuzz_root" -B "$fuzz_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCORVANTI_FUZZ=ON &&
         cmake --build "$fuzz_build_dir" --target "$target" -j "${CORVANTI_BUILD_JOBS:-$(nproc)}"; } \
       >"$fuzz_build_dir/build-$target.log" 2>&1; then
    tail -30 "$fuzz_build_dir/build-$target.log"
    echo "$target: the fuzz target does not build"
    exit 1
  fi
}

fuzz_run() {
  local target=$1 seeds=$2 runs=$3 max_len=$4
  local work="$fuzz_build_dir/corpus-$target" log="$fuzz_build_dir/$target.log"
  rm -rf "$work"
  mkdir -p "$work"
  echo "$target: $(ls "$seeds" | wc -l) seeds, $runs runs"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$fuzz_build_dir/fuzz/$target" -runs="$runs" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
    -max_total_time=150 -print_final_stats=1 -artifact_prefix="$fuzz_build_dir/$target-" "$work" "$seeds" 2>"$log" || {
      tail -50 "$log"
      echo "$target: FAILED"
      exit 1
    }
  tail -12 "$log" | grep -E "stat::number_of_executed_units|Done" || true
  echo "$target: passed"
}
