#!/usr/bin/env bash
# What one request costs the server, side by side with nginx answering `return 200`: CPU time (and its
# user and system parts), system calls, context switches and page faults per request, counted on the
# server's processes only (perf stat on their ids, and their times in /proc) while the load of
# bench/http_load.sh runs (32 connections, the same client ids). These depend far less on what else
# runs on the machine than requests per second do (the system calls per request hardly at all; CPU
# time still grows with the machine's load), so a change can be judged on a busy machine, best with
# CORVANTI_BENCH_RUNS=n rounds of the baseline and this build in turn.
#
# CORVANTI_COST_TOOL=callgrind counts instructions instead (valgrind's callgrind, which runs the
# server's threads one at a time): the counters are zeroed once the load has started and dumped before
# it ends, and the instructions of that window are divided by the requests the server took in it
# (the calls of a function that runs once per request: the backend's rate-limit check, nginx's
# ngx_http_create_request). The dumps stay in the folder that CORVANTI_COST_KEEP names
# (callgrind_annotate reads them), if set.
#
# CORVANTI_BENCH_BASELINE=<another corvanti-backend> measures a second build right after this one, with
# the same load, for a before/after comparison; CORVANTI_BENCH_RUNS=n repeats the whole sequence n times.
# CORVANTI_BENCH_BINARY=<a corvanti-backend> measures that build instead of this checkout's.
# CORVANTI_BENCH_PATH as in http_load.sh.
# CORVANTI_COST_PROTOCOLS="h1 h2" (the default) chooses the protocols, CORVANTI_COST_NGINX=0 leaves
# nginx out, CORVANTI_COST_NEW_IDS=0 the backend's rows with a new client id per request
# ("backend-new", as in http_load.sh).
#
# Usage: [CORVANTI_COST_TOOL=perf|callgrind] [CORVANTI_BENCH_BASELINE=binary] [CORVANTI_COST_KEEP=dir]
#        [CORVANTI_COST_PROTOCOLS="h1 h2"] [CORVANTI_COST_NGINX=0|1] [CORVANTI_COST_NEW_IDS=0|1]
#        [CORVANTI_BENCH_RUNS=n] [CORVANTI_BENCH_BINARY=binary] bench/http_cost.sh [seconds, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-5}
path=${CORVANTI_BENCH_PATH:-/health}
tool=${CORVANTI_COST_TOOL:-perf}
baseline=${CORVANTI_BENCH_BASELINE:-}
keep=${CORVANTI_COST_KEEP:-}
protocols=${CORVANTI_COST_PROTOCOLS:-h1 h2}
with_nginx=${CORVANTI_COST_NGINX:-1}
with_fresh=${CORVANTI_COST_NEW_IDS:-1}
runs=${CORVANTI_BENCH_RUNS:-1}
connections=32

. "$root/bench/load_clients.sh"
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v perf >/dev/null || need+=(linux-perf)
if [ "$tool" = callgrind ]; then command -v valgrind >/dev/null || need+=(valgrind); fi
install_packages "${need[@]}"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

"$root/scripts/build" release corvanti-backend h2_load >/dev/null
backend=${CORVANTI_BENCH_BINARY:-$root/build/release/corvanti-backend}
h2_load="$root/build/release/bench/h2_load"

work=$(mktemp -d)
server_pids=""
cleanup() {
  for p in $server_pids; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/ports.sh"
token=bench-token
mkdir -p "$work/home"
[ -n "$keep" ] && mkdir -p "$keep"

# The load: the wrk scripts of http_load.sh.
client_scripts
ids=ids  # which of them the load sends: ids or fresh

# Sends the load of protocol $1 (h1 or h2) to port $2 for $3 seconds; prints the replies received.
load() {
  if [ "$1" = h1 ]; then
    wrk -t4 -c"$connections" -d"$3s" -s "$work/$ids.lua" "http://127.0.0.1:$2$path" |
      awk '/requests in/ {print $1}'
  else
    local n=9990
    [ "$ids" = fresh ] && n=0
    "$h2_load" "$2" "$path" "$connections" "$3" "$token" "$n" | sed -E 's/^requests=([0-9]+).*/\1/'
  fi
}

events=task-clock,context-switches,page-faults,raw_syscalls:sys_enter
# The per-request figures of a perf stat output ($1) over $2 requests, with the user and system time
# ($3, $4: clock ticks) the processes took meanwhile.
per_request() {
  awk -F, -v n="$2" -v user="$3" -v sys="$4" -v hz="$(getconf CLK_TCK)" '
    $3 == "task-clock" { cpu = $1 }
    $3 == "context-switches" { cs = $1 }
    $3 == "page-faults" { pf = $1 }
    $3 == "raw_syscalls:sys_enter" { sc = $1 }
    END { printf "%9.2f %9.2f %9.2f %9.3f %9.4f %9.4f", cpu * 1000 / n, user * 1e6 / hz / n, sys * 1e6 / hz / n,
                 sc / n, cs / n, pf / n }' "$1"
}
# The user and system clock ticks of the processes $@ so far.
times_of() {
  local u=0 s=0 p f
  for p in "$@"; do
    # The fields after the command's name, which ends with the last ")".
    f=$(sed 's/.*) //' "/proc/$p/stat")
    u=$((u + $(echo "$f" | cut -d' ' -f12)))
    s=$((s + $(echo "$f" | cut -d' ' -f13)))
  done
  echo "$u $s"
}

row() { printf "%-9s %-13s %10s %10s %9s %9s %9s %9s %9s\n" "$@"; }

# Measures the processes $1 (ids separated by blanks) under protocol $2 on port $3; label $4.
measure_perf() {
  local pids=$1 proto=$2 port=$3 label=$4 n before after
  # Warm the connections' first requests and the allocator up before counting.
  load "$proto" "$port" 1 >/dev/null
  # shellcheck disable=SC2086
  perf stat -x, -e "$events" -p "$(echo $pids | tr ' ' ',')" -o "$work/stat.csv" -- sleep $((duration + 2)) &
  local perf_pid=$!
  sleep 0.5
  # shellcheck disable=SC2086
  before=$(times_of $pids)
  n=$(load "$proto" "$port" "$duration")
  # shellcheck disable=SC2086
  after=$(times_of $pids)
  wait "$perf_pid"
  local user=$(( $(echo "$after" | cut -d' ' -f1) - $(echo "$before" | cut -d' ' -f1) ))
  local sys=$(( $(echo "$after" | cut -d' ' -f2) - $(echo "$before" | cut -d' ' -f2) ))
  # shellcheck disable=SC2046
  row "$proto" "$label" "$n" $(per_request "$work/stat.csv" "$n" "$user" "$sys")
}

# The calls of the function named $2 (a C++ name up to its parameters, or a C name) in callgrind dump $1.
calls_of() {
  awk -v want="$2" '
    function named(id, rest) { if (rest != "") names[id] = rest; return names[id] }
    /^c?fn=\(/ {
      id = $0; sub(/^c?fn=\(/, "", id); sub(/\).*/, "", id)
      rest = $0; sub(/^c?fn=\([0-9]+\) ?/, "", rest)
      name = named(id, rest)
      callee = ($0 ~ /^cfn=/) ? name : ""
      next
    }
    /^calls=/ {
      if (callee != "" && (callee == want || index(callee, want "(") == 1)) { n = $0; sub(/^calls=/, "", n); total += n + 0 }
      callee = ""
    }
    END { print total + 0 }' "$1"
}

# Measures the callgrind process $1 under protocol $2 on port $3; label $4. The requests are counted in
# the dump itself: the calls of a function that runs once per request.
measure_callgrind() {
  local pid=$1 proto=$2 port=$3 label=$4 per
  per='rate_limit::check'
  [ "$label" = nginx ] && per='ngx_http_create_request'
  load "$proto" "$port" 2 >/dev/null
  rm -f "$work"/callgrind.out.*
  # The window: zeroed a moment after the load starts, dumped a moment before it ends.
  (sleep 2; callgrind_control -z "$pid" >/dev/null 2>&1; sleep "$duration"; callgrind_control -d "$pid" >/dev/null 2>&1) &
  local ctl=$!
  load "$proto" "$port" $((duration + 4)) >/dev/null
  wait "$ctl"
  local dump ir n
  dump=$(ls -t "$work"/callgrind.out.* | head -1)
  ir=$(awk '/^summary:/ {print $2; exit}' "$dump")
  n=$(calls_of "$dump" "$per")
  [ -n "$keep" ] && cp "$dump" "$keep/callgrind.$label.$proto"
  row "$proto" "$label" "$n" "$(awk -v i="$ir" -v n="$n" 'BEGIN { printf "%.0f", i / n }')" "" "" ""
}

start_backend() {  # $1 binary; sets server_pids and port
  port=$(free_port)
  if [ "$tool" = callgrind ]; then
    HOME="$work/home" CORVANTI_BACKEND_TOKEN=$token corvanti_port=$port NO_COLOR=1 \
      valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out.%p" --dump-instr=no \
      "$1" >>"$work/backend.log" 2>&1 &
  else
    HOME="$work/home" CORVANTI_BACKEND_TOKEN=$token corvanti_port=$port NO_COLOR=1 \
      "$1" >>"$work/backend.log" 2>&1 &
  fi
  server_pids=$!
  wait_port "$port" 60  # valgrind takes its time
}
stop_servers() {
  for p in $server_pids; do kill "$p" 2>/dev/null || true; done
  for p in $server_pids; do wait "$p" 2>/dev/null || true; done
  server_pids=""
}

start_nginx() {  # $1: h1 or h2; sets server_pids and port
  port=$(free_port)
  local listen="listen 127.0.0.1:$port"
  [ "$1" = h2 ] && listen="$listen http2"
  local procs="worker_processes auto; daemon on;"
  # Under callgrind: one process, in the foreground.
  [ "$tool" = callgrind ] && procs="worker_processes 1; master_process off; daemon off;"
  nginx_config "$procs" "server { $listen; location / { return 200; } }"
  if [ "$tool" = callgrind ]; then
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out.%p" --dump-instr=no \
      "$nginx_bin" -c "$work/nginx.conf" -p "$work" >>"$work/nginx.log" 2>&1 &
    server_pids=$!
  else
    "$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>/dev/null
  fi
  wait_port "$port" 60
  if [ "$tool" != callgrind ]; then
    # The master and its workers.
    local master
    master=$(cat "$work/nginx.pid")
    server_pids="$master $(pgrep -P "$master" | tr '\n' ' ')"
  fi
}

measure() {  # $1 protocol, $2 label
  if [ "$tool" = callgrind ]; then
    measure_callgrind "$server_pids" "$1" "$port" "$2"
  else
    measure_perf "$server_pids" "$1" "$port" "$2"
  fi
}

if [ "$tool" = callgrind ]; then
  heading() { row protocol server requests "instr/req"; }
else
  heading() { row protocol server requests "cpu us/req" "user" "system" "sysc/req" "cs/req" "pf/req"; }
fi
for run in $(seq 1 "$runs"); do
  echo
  echo "run $run of $runs (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
  heading
  for proto in $protocols; do
    ids=ids
    start_backend "$backend"; measure "$proto" backend; stop_servers
    if [ -n "$baseline" ]; then start_backend "$baseline"; measure "$proto" baseline; stop_servers; fi
    if [ "$with_fresh" = 1 ]; then
      ids=fresh
      start_backend "$backend"; measure "$proto" backend-new; stop_servers
      if [ -n "$baseline" ]; then start_backend "$baseline"; measure "$proto" baseline-new; stop_servers; fi
      ids=ids
    fi
    [ "$with_nginx" = 1 ] || continue
    start_nginx "$proto"
    measure "$proto" nginx
    if [ "$tool" = callgrind ]; then stop_servers; else kill "$(cat "$work/nginx.pid")"; sleep 0.5; fi
    server_pids=""
  done
  echo "(load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "(GET $path, $connections connections, $duration s per measurement, $(nproc) processors; counted on the server's processes only)"
