# Loopback ports for the load scripts (sourced): a free one, and waiting until something listens.

# A port in 20000..39999 that nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    if ! ss -Hltn "sport = :$p" | grep -q .; then echo "$p"; return; fi
  done
}

# Waits up to $2 seconds (10 unless given) for a listener on port $1; ends the script when none comes.
wait_port() {
  for _ in $(seq 1 $((${2:-10} * 20))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
