# Sourced by the benchmark scripts.
#
# free_port: a free loopback port below the kernel's range for outgoing
# connections: wrk's and the database clients' own ends take ports from that
# range, and one of them holding the chosen port would make quarrow's bind fail.
free_port() {
  local p low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  ((low > 12000)) || low=32768
  for _ in $(seq 50); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "$(basename "$0"): no free port found" >&2; exit 1
}
