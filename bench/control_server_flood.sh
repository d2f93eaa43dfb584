#!/bin/sh
# The control server under a flood of connections without the token, from another process:
# FLOOD_HEADS connections each sending an unfinished head of FLOOD_HEAD_BYTES (under the 1 MiB
# head limit, so none ends) and FLOOD_IDLE more sending a request line only, all then silent.
# Reports the server's resident memory and open descriptors (/proc/<pid>/status and
# /proc/<pid>/fd) before, under the flood and after it, how long an authorised /stats takes
# under it, and how many of the flood's connections the server still held.
#
# Usage: bench/control_server_flood.sh [build dir]   (default build/bench, the bench preset)
# Environment: FLOOD_HEADS (default 900), FLOOD_HEAD_BYTES (default 1000000), FLOOD_IDLE
#              (default 1019).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
heads=${FLOOD_HEADS:-900}
head_bytes=${FLOOD_HEAD_BYTES:-1000000}
idle=${FLOOD_IDLE:-1019}

if [ ! -f "$build/CMakeCache.txt" ]; then (cd "$root" && cmake --preset bench >/dev/null); fi
cmake --build "$build" --target control_server_serve >/dev/null

tmp=$(mktemp -d /tmp/orvik-cs-flood.XXXXXX)
serve_pid=""
flood_pid=""
cleanup() {
  if [ -n "$flood_pid" ]; then kill "$flood_pid" 2>/dev/null || true; wait "$flood_pid" 2>/dev/null || true; fi
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  exec 3>&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# The server as the program runs it: it raises its own soft limit; it is given 1,024.
mkfifo "$tmp/stdin"
(ulimit -Sn 1024; exec "$build/bench/control_server_serve" "$tmp/serve" <"$tmp/stdin" >"$tmp/addr" 2>"$tmp/serve.log") &
serve_pid=$!
exec 3>"$tmp/stdin"
for _ in $(seq 1 100); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
read -r url token <"$tmp/addr"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status"; }
fds() { ls "/proc/$serve_pid/fd" | wc -l; }
soft_limit() { awk '/^Max open files/ {print $4}' "/proc/$serve_pid/limits"; }
stats_ms() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 120 -H "Authorization: Bearer $token" "$url/stats" |
    awk '{printf "%s in %.0f ms", $1, $2 * 1000}'
}

curl -sf -o /dev/null -H "Authorization: Bearer $token" "$url/stats"
rss0=$(rss_kib)
fd0=$(fds)

python3 "$here/hold_connections.py" "$url" "$heads" "$head_bytes" "$idle" "$tmp/ready" "$tmp/done" &
flood_pid=$!
for _ in $(seq 1 1200); do [ -e "$tmp/ready" ] && break; sleep 0.1; done
sleep 1
rss1=$(rss_kib)
fd1=$(fds)
stats=$(stats_ms)
touch "$tmp/done"
wait "$flood_pid" 2>/dev/null || true
flood_pid=""
alive=$(cat "$tmp/done.alive" 2>/dev/null || echo "?")
sleep 1
rss2=$(rss_kib)
fd2=$(fds)

echo "server soft descriptor limit $(soft_limit) (given 1024)"
echo "flood: $heads connections with an unfinished head of $head_bytes bytes, $idle with a request line only"
printf '%-14s %12s %12s\n' "" "RSS KiB" descriptors
printf '%-14s %12s %12s\n' before "$rss0" "$fd0"
printf '%-14s %12s %12s\n' "under flood" "$rss1" "$fd1"
printf '%-14s %12s %12s\n' after "$rss2" "$fd2"
echo "authorised /stats under the flood: $stats"
echo "flood connections the server still held at the end: $alive of $((heads + idle))"
