# Runs the further checks of scripts/test (the executable files given, in that order), a few at a time.
# Sourced, not run.
#   run_steps STEP...   runs them CORVANTI_STEP_JOBS at a time (the number of processors unless set),
#                       prints each one's output whole, under its name, when it ends, and fails (after
#                       the others have ended) when one of them failed.
# A fuzz step (one that uses scripts/lib/fuzz.sh) runs for CORVANTI_FUZZ_TIME seconds at most, set here
# to an equal part of CORVANTI_FUZZ_BUDGET (300 unless set) among the fuzz steps given, 10 at least.

run_steps() {
  local steps=() step fuzz_steps=0
  for step in "$@"; do
    [ -x "$step" ] || continue
    steps+=("$step")
    if grep -q 'lib/fuzz\.sh' "$step"; then fuzz_steps=$((fuzz_steps + 1)); fi
  done
  [ ${#steps[@]} -gt 0 ] || return 0
  if [ "$fuzz_steps" -gt 0 ]; then
    local share=$(( ${CORVANTI_FUZZ_BUDGET:-300} / fuzz_steps ))
    [ "$share" -ge 10 ] || share=10
    export CORVANTI_FUZZ_TIME=$share
  fi

  local jobs_max=${CORVANTI_STEP_JOBS:-$(nproc)} logs next=0 running=() still i failed=()
  [ "$jobs_max" -ge 1 ] || jobs_max=1
  logs=$(mktemp -d)
  # Each step writes its exit status into <n>.status when it ends; the loop starts the next steps while
  # fewer than jobs_max run, and prints the steps that have ended.
  while [ "$next" -lt ${#steps[@]} ] || [ ${#running[@]} -gt 0 ]; do
    while [ "$next" -lt ${#steps[@]} ] && [ ${#running[@]} -lt "$jobs_max" ]; do
      ( rc=0; "${steps[$next]}" >"$logs/$next.log" 2>&1 || rc=$?; echo "$rc" >"$logs/$next.status.tmp"
        mv "$logs/$next.status.tmp" "$logs/$next.status" ) &
      running+=("$next")
      next=$((next + 1))
    done
    sleep 0.2
    still=()
    for i in "${running[@]}"; do
      if [ -f "$logs/$i.status" ]; then
        echo "== $(basename "${steps[$i]}")"
        cat "$logs/$i.log"
        [ "$(cat "$logs/$i.status")" = 0 ] || failed+=("$(basename "${steps[$i]}")")
      else
        still+=("$i")
      fi
    done
    running=("${still[@]}")
  done
  wait
  rm -rf "$logs"
  if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}"
    return 1
  fi
}
