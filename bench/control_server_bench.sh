#!/bin/sh
# The control server under wrk beside nginx in the same run: GET /machine and GET /stats
# with the bearer header, against nginx (one worker, keep-alive off so every answer says
# "Connection: close", as ours does) serving the same JSON bodies as static files. Then
# 5,000 idle connections (an unfinished head each) held against the control server while
# it serves, with its resident memory read before, during and after.
#
# Usage: bench/control_server_bench.sh [build dir]   (default build/bench, the bench preset)
# Environment: BENCH_SECONDS (per wrk run, default 10), BENCH_CONNECTIONS (wrk, default 64),
#              BENCH_IDLE (idle connections, default 5000).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
idle=${BENCH_IDLE:-5000}

"$root/scripts/setup.sh" --bench
if [ ! -f "$build/CMakeCache.txt" ]; then (cd "$root" && cmake --preset bench >/dev/null); fi
cmake --build "$build" --target control_server_serve >/dev/null
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/orvik-cs-bench.XXXXXX)
chmod 755 "$tmp"
serve_pid=""
nginx_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# The control server, fed a standard input that never ends (stopped by its pid at the end).
mkfifo "$tmp/stdin"
"$build/bench/control_server_serve" "$tmp/serve" <"$tmp/stdin" >"$tmp/addr" 2>"$tmp/serve.log" &
serve_pid=$!
exec 3>"$tmp/stdin"
for _ in $(seq 1 100); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
read -r url token <"$tmp/addr"
auth="Authorization: Bearer $token"

# nginx with the same bodies.
mkdir -p "$tmp/www"
curl -sf -H "$auth" "$url/machine" >"$tmp/www/machine"
curl -sf -H "$auth" "$url/stats" >"$tmp/www/stats"
chmod 644 "$tmp/www/machine" "$tmp/www/stats"
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
  }
}
CONF
/usr/sbin/nginx -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" 3>&- &
nginx_pid=$!
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nport/machine" >/dev/null 2>&1 && break; sleep 0.1; done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status"; }

# One wrk run: "<requests/s> <p99 in ms> <requests> <errors>".
run_wrk() {
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency -H "$auth" "$1")
  echo "$out" >>"$tmp/wrk.log"
  echo "$out" | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
m = re.search(r"^\s*99%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
reqs = int(re.search(r"([0-9]+) requests in", text).group(1))
errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) ([0-9]+)", text))
non2xx = re.search(r"Non-2xx or 3xx responses: ([0-9]+)", text)
errs += int(non2xx.group(1)) if non2xx else 0
print(f"{rps:.0f} {p99:.2f} {reqs} {errs}")
'
}

rss0=$(rss_kib)
printf '%-9s %-6s %10s %9s %10s %7s\n' route server "req/s" "p99 ms" requests errors
total=0
for route in machine stats; do
  for server in ours nginx; do
    if [ $server = ours ]; then base=$url; else base="http://127.0.0.1:$nport"; fi
    set -- $(run_wrk "$base/$route")
    printf '%-9s %-6s %10s %9s %10s %7s\n' "/$route" $server "$1" "$2" "$3" "$4"
    [ $server = ours ] && total=$((total + $3))
  done
done
rss1=$(rss_kib)

# Memory per request: a second round of the same load must not grow the resident set.
set -- $(run_wrk "$url/stats")
total2=$((total + $3))
rss2=$(rss_kib)

# Idle connections: each sends an unfinished head and then nothing.
python3 - "$url" "$idle" "$tmp/idle.ready" "$tmp/idle.done" <<'PY' &
import os, socket, sys, time, resource
url, count, ready, done = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
host, port = url.split("//")[1].split(":")
socks = []
for _ in range(count):
    s = socket.create_connection((host, int(port)))
    s.sendall(b"GET /stats HTTP/1.1\r\nHost: x\r\n")
    socks.append(s)
open(ready, "w").close()
while not os.path.exists(done):
    time.sleep(0.1)
alive = 0
for s in socks:
    s.setblocking(False)
    try:
        alive += 1 if s.recv(1) else 0
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
open(done + ".alive", "w").write(str(alive))
PY
idle_pid=$!
for _ in $(seq 1 600); do [ -e "$tmp/idle.ready" ] && break; sleep 0.1; done
sleep 1
rss3=$(rss_kib)
set -- $(run_wrk "$url/stats")
printf '%-9s %-6s %10s %9s %10s %7s   (with %s idle connections held)\n' "/stats" ours "$1" "$2" "$3" "$4" "$idle"
rss4=$(rss_kib)
touch "$tmp/idle.done"
wait $idle_pid 2>/dev/null || true
alive=$(cat "$tmp/idle.done.alive" 2>/dev/null || echo "?")

echo
echo "control server resident memory (KiB): start $rss0; after $total requests $rss1; after $total2 requests $rss2"
echo "  with $idle idle connections $rss3 ($(( (rss3 - rss2) * 1024 / idle )) bytes each); after serving beside them $rss4"
echo "  idle connections still open at the end: $alive of $idle"
