#!/usr/bin/env bash
# Requests per second and p50/p99 latency of the backend's full middleware chain, side by side with
# nginx answering `return 200`, on loopback: 32 connections, one request in flight on each, over
# HTTP/1.1 keep-alive (wrk) and HTTP/2 with prior knowledge (bench/h2_load.cpp).
#
# Every request carries the token and one of 9,990 client ids in turn, so the rate limiter counts real
# callers and admits the load instead of answering 429 (9,990 callers x 300 requests per 10 s window,
# about 3 million requests per window; what goes beyond is refused, logged and counted below: a run
# longer than 5 s at more than 600,000 requests per second, or one of 10 s at more than 300,000,
# measures refusals and their log lines, which is why a run lasts 5 s unless told otherwise),
# and its map stays below the 10,000 buckets beyond which every check prunes it. Each run gets a fresh
# backend, so that no window of an earlier run is still open.
# The requests go to GET /health (answered by the health route), or to the path in CORVANTI_BENCH_PATH:
# a path that no route carries (CORVANTI_BENCH_PATH=/none) measures the bare chain, CORS, the rate
# limiter, the token check and the body limit, answered 404 by the route table.
# One more run per protocol sends a new client id with every request (a caller that varies
# x-corvanti-client): the map then holds far more than 10,000 young buckets, which it may prune at most
# once a second; its throughput is compared with the fixed ids' above.
#
# CORVANTI_BENCH_RUNS=n repeats the whole sequence n times (each with the machine's load average beside
# it), and CORVANTI_BENCH_BASELINE=<another corvanti-backend> measures a second build (an earlier commit,
# say) in the same sequence, each of its runs right after the same run of this build, so that a change
# is compared with what it replaces under the same load.
#
# Usage: [CORVANTI_BENCH_PATH=/path] [CORVANTI_BENCH_RUNS=n] [CORVANTI_BENCH_BASELINE=binary]
#        bench/http_load.sh [seconds per run, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-5}
path=${CORVANTI_BENCH_PATH:-/health}
connections=32

. "$root/bench/load_clients.sh"
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v h2load >/dev/null || need+=(nghttp2-client)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
install_packages "${need[@]}"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

"$root/scripts/build" release corvanti-backend h2_load >/dev/null
backend="$root/build/release/corvanti-backend"
baseline=${CORVANTI_BENCH_BASELINE:-}
runs=${CORVANTI_BENCH_RUNS:-1}
h2_load="$root/build/release/bench/h2_load"

work=$(mktemp -d)
backend_pid=""
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/ports.sh"

backend_port=$(free_port)
nginx_h1_port=$(free_port)
nginx_h2_port=$(free_port)
token=bench-token

mkdir -p "$work/home"
# Starts the build named by $1 (default: this one).
start_backend() {
  HOME="$work/home" CORVANTI_BACKEND_TOKEN=$token corvanti_port=$backend_port NO_COLOR=1 \
    "${1:-$backend}" >>"$work/backend.log" 2>&1 &
  backend_pid=$!
  wait_port "$backend_port"
}
stop_backend() {
  kill "$backend_pid"
  wait "$backend_pid" 2>/dev/null || true
  backend_pid=""
}

nginx_config "worker_processes auto;" "
  server { listen 127.0.0.1:$nginx_h1_port; location / { return 200; } }
  server { listen 127.0.0.1:$nginx_h2_port http2; location / { return 200; } }"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>/dev/null

client_scripts

wait_port "$nginx_h1_port"
wait_port "$nginx_h2_port"

# wrk's latency texts (us, ms, s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}
run_h1() {
  local out
  out=$(wrk -t4 -c"$connections" -d"${duration}s" --latency -s "$work/${2:-ids}.lua" "http://127.0.0.1:$1$path")
  local rps p50 p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {printf "%.0f", $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  echo "$rps $p50 $p99"
}
run_h2() {
  local out
  out=$("$h2_load" "$1" "$path" "$connections" "$duration" "$token" "${2:-9990}")
  echo "$out" | sed -E 's/.*rps=([0-9.]+) p50_ms=([0-9.]+) p99_ms=([0-9.]+).*/\1 \2 \3/'
}

refused() {
  if [ -f "$work/backend.log" ]; then grep -c "\[rate_limit\] rejected" "$work/backend.log" || true; else echo 0; fi
}
row() { printf "%-10s %-9s %12s %10s %10s   %s\n" "$@"; }
# One run of a build ($1: the binary, $2: its label): fixed ids, then a new client id per request, on
# both protocols. Each fresh-id run follows its fixed-id run at once, so that both meet the same load
# of the machine. Sets the label's figures in r_<label>_<b1|f1|b2|f2>.
measure_backend() {
  local bin=$1 label=$2 before
  before=$(refused)
  start_backend "$bin"; read -r rps p50 p99 < <(run_h1 "$backend_port"); stop_backend
  eval "r_${label}_b1='$rps $p50 $p99'"
  refused_h1=$(( $(refused) - before ))
  start_backend "$bin"; read -r rps p50 p99 < <(run_h1 "$backend_port" fresh); stop_backend
  eval "r_${label}_f1='$rps $p50 $p99'"
  before=$(refused)
  start_backend "$bin"; read -r rps p50 p99 < <(run_h2 "$backend_port"); stop_backend
  eval "r_${label}_b2='$rps $p50 $p99'"
  refused_h2=$(( $(refused) - before ))
  start_backend "$bin"; read -r rps p50 p99 < <(run_h2 "$backend_port" 0); stop_backend
  eval "r_${label}_f2='$rps $p50 $p99'"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
first() { echo "$1" | awk '{print $1}'; }

for run in $(seq 1 "$runs"); do
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  measure_backend "$backend" this
  read -r n1_rps n1_p50 n1_p99 < <(run_h1 "$nginx_h1_port")
  read -r n2_rps n2_p50 n2_p99 < <(run_h2 "$nginx_h2_port")
  [ -n "$baseline" ] && measure_backend "$baseline" base
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)

  echo
  echo "run $run of $runs (load average before: $load_before, after: $load_after)"
  row protocol server "requests/s" "p50 ms" "p99 ms"
  # shellcheck disable=SC2086
  row HTTP/1.1 backend $r_this_b1
  row HTTP/1.1 nginx "$n1_rps" "$n1_p50" "$n1_p99"
  row HTTP/2 backend $r_this_b2
  row HTTP/2 nginx "$n2_rps" "$n2_p50" "$n2_p99"
  row HTTP/1.1 backend $r_this_f1 "(a new client id per request)"
  row HTTP/2 backend $r_this_f2 "(a new client id per request)"
  if [ -n "$baseline" ]; then
    row HTTP/1.1 baseline $r_base_b1
    row HTTP/2 baseline $r_base_b2
    row HTTP/1.1 baseline $r_base_f1 "(a new client id per request)"
    row HTTP/2 baseline $r_base_f2 "(a new client id per request)"
  fi
  echo
  echo "backend/nginx requests/s: HTTP/1.1 $(ratio "$(first "$r_this_b1")" "$n1_rps"), HTTP/2 $(ratio "$(first "$r_this_b2")" "$n2_rps")"
  echo "new client id per request / fixed ids, requests/s: HTTP/1.1 $(ratio "$(first "$r_this_f1")" "$(first "$r_this_b1")"), HTTP/2 $(ratio "$(first "$r_this_f2")" "$(first "$r_this_b2")")"
  if [ -n "$baseline" ]; then
    echo "baseline/nginx requests/s: HTTP/1.1 $(ratio "$(first "$r_base_b1")" "$n1_rps"), HTTP/2 $(ratio "$(first "$r_base_b2")" "$n2_rps")"
    echo "baseline new client id per request / fixed ids, requests/s: HTTP/1.1 $(ratio "$(first "$r_base_f1")" "$(first "$r_base_b1")"), HTTP/2 $(ratio "$(first "$r_base_f2")" "$(first "$r_base_b2")")"
  fi
  echo "backend requests refused by the rate limiter (429), last build measured: HTTP/1.1 $refused_h1, HTTP/2 $refused_h2"
done
echo "(GET $path, $connections connections, ${duration} s per run, $(nproc) processors, load generator on the same machine)"
