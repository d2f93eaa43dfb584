#!/bin/sh
# The control server under wrk beside nginx on equal terms, in one run: GET /machine and
# GET /stats with the bearer header, against nginx (keep-alive off so every answer says
# "Connection: close", as ours does) serving the same JSON bodies as static files.
#
# Two forms, each server started afresh for it:
#   pinned   both servers confined with taskset to the same cores (one core, then two), nginx
#            with one worker per core; wrk on cores of its own.
#   whole    neither confined, nginx with as many workers as our connection loops (one per
#            hardware thread).
# Each pair of runs is repeated, ours and nginx alternating, and reported as a range, because
# the machine may be shared; beside the rate, the CPU time each server ran per request (its
# threads' run time from /proc, so what others' load on the same cores does not change). Then, on the last server of ours, 5,000 idle connections (an
# unfinished head each) held while it serves, with its resident memory read before, during
# and after; it keeps only its budget of connections without the token (the newest), so most
# of them end closed.
#
# Usage: bench/control_server_bench.sh [build dir]   (default build/bench, the bench preset)
# Environment: BENCH_SECONDS (per wrk run, default 5), BENCH_CONNECTIONS (wrk, default 50),
#              BENCH_REPEAT (runs per server and route, default 3), BENCH_IDLE (idle
#              connections, default 5000), BENCH_SERVER_CORES (default "2,3": the one-core
#              form takes the first), BENCH_CLIENT_CORES (wrk, default "4-7"),
#              BENCH_FORMS (default "1 2 whole").
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
seconds=${BENCH_SECONDS:-5}
conns=${BENCH_CONNECTIONS:-50}
repeat=${BENCH_REPEAT:-3}
idle=${BENCH_IDLE:-5000}
server_cores=${BENCH_SERVER_CORES:-2,3}
client_cores=${BENCH_CLIENT_CORES:-4-7}
forms=${BENCH_FORMS:-1 2 whole}

"$root/scripts/setup.sh" --bench
if [ ! -f "$build/CMakeCache.txt" ]; then (cd "$root" && cmake --preset bench >/dev/null); fi
cmake --build "$build" --target control_server_serve >/dev/null
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/orvik-cs-bench.XXXXXX)
chmod 755 "$tmp"
serve_pid=""
nginx_pid=""
stop_servers() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  serve_pid=""
  nginx_pid=""
  exec 3>&- 2>/dev/null || true
}
cleanup() {
  stop_servers
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# "taskset -c <cores>" or nothing for the whole machine.
pin() { if [ "$1" = whole ]; then :; else echo "taskset -c $1"; fi; }

# Our server on the cores given, fed a standard input that never ends (stopped by its pid).
start_ours() {
  rm -f "$tmp/stdin" "$tmp/addr"
  mkfifo "$tmp/stdin"
  # shellcheck disable=SC2046
  $(pin "$1") "$build/bench/control_server_serve" "$tmp/serve" <"$tmp/stdin" >"$tmp/addr" 2>"$tmp/serve.log" &
  serve_pid=$!
  exec 3>"$tmp/stdin"
  for _ in $(seq 1 100); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
  read -r url token <"$tmp/addr"
  auth="Authorization: Bearer $token"
}

# nginx with the same bodies, `2` workers, on the cores given.
start_nginx() {
  nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$tmp/nginx.conf" <<CONF
worker_processes $2;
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
  # shellcheck disable=SC2046
  $(pin "$1") /usr/sbin/nginx -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" 3>&- &
  nginx_pid=$!
  for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nport/machine" >/dev/null 2>&1 && break; sleep 0.1; done
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status"; }
threads_of() { ls "/proc/$1/task" | wc -l; }

# CPU time the processes given (and their threads) have run, in nanoseconds: what a request
# costs whatever else shares the cores.
cpu_ns() {
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{s += $1} END {printf "%.0f\n", s}'
}
serving_pids() {
  if [ "$1" = ours ]; then echo "$serve_pid"; else echo "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"); fi
}

# One wrk run: "<requests/s> <p99 in ms> <requests> <errors> <CPU µs per request>", the CPU
# of the server named second (ours, nginx; none: not counted).
run_wrk() {
  pids=""
  if [ "${2:-none}" != none ]; then pids=$(serving_pids "$2"); fi
  # shellcheck disable=SC2086
  cpu0=$(cpu_ns $pids)
  out=$(taskset -c "$client_cores" wrk -t4 -c"$conns" -d"${seconds}s" --latency -H "$auth" "$1")
  # shellcheck disable=SC2086
  cpu1=$(cpu_ns $pids)
  echo "$out" >>"$tmp/wrk.log"
  echo "$out" | CPU_NS=$((cpu1 - cpu0)) python3 -c '
import os, re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
m = re.search(r"^\s*99%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
reqs = int(re.search(r"([0-9]+) requests in", text).group(1))
errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) ([0-9]+)", text))
non2xx = re.search(r"Non-2xx or 3xx responses: ([0-9]+)", text)
errs += int(non2xx.group(1)) if non2xx else 0
cpu = int(os.environ["CPU_NS"]) / 1000 / max(reqs, 1)
print(f"{rps:.0f} {p99:.2f} {reqs} {errs} {cpu:.1f}")
'
}

# The bodies nginx serves: what ours answers.
start_ours whole
mkdir -p "$tmp/www"
curl -sf -H "$auth" "$url/machine" >"$tmp/www/machine"
curl -sf -H "$auth" "$url/stats" >"$tmp/www/stats"
chmod 644 "$tmp/www/machine" "$tmp/www/stats"
loops=$(nproc --all)
stop_servers

echo "$seconds s per run, $conns connections, wrk on cores $client_cores, $repeat runs each (range: lowest-highest)"
printf '%-22s %-9s %-6s %8s %19s %15s %7s %15s\n' form route server threads "req/s" "p99 ms" errors "CPU µs/req"
: >"$tmp/rows"
for form in $forms; do
  case $form in
    1) cores=${server_cores%%,*}; workers=1; label="one core ($cores)" ;;
    2) cores=$server_cores; workers=$(echo "$cores" | tr ',' '\n' | wc -l); label="two cores ($cores)" ;;
    *) cores=whole; workers=$loops; label="whole machine" ;;
  esac
  start_ours "$cores"
  start_nginx "$cores" "$workers"
  ours_threads=$(threads_of "$serve_pid")
  for route in machine stats; do
    : >"$tmp/ours" ; : >"$tmp/nginx"
    for _ in $(seq 1 "$repeat"); do
      run_wrk "$url/$route" ours >>"$tmp/ours"
      run_wrk "http://127.0.0.1:$nport/$route" nginx >>"$tmp/nginx"
    done
    for server in ours nginx; do
      if [ $server = ours ]; then th="$ours_threads"; else th="$workers w"; fi
      python3 - "$tmp/$server" "$label" "/$route" "$server" "$th" <<'PY' | tee -a "$tmp/rows"
import sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
rps = [r[0] for r in rows]; p99 = [r[1] for r in rows]; errs = int(sum(r[3] for r in rows)); cpu = [r[4] for r in rows]
print(f"{sys.argv[2]:22} {sys.argv[3]:9} {sys.argv[4]:6} {sys.argv[5]:>8} {min(rps):9.0f}-{max(rps):<9.0f} "
      f"{min(p99):7.2f}-{max(p99):<7.2f} {errs:7} {min(cpu):7.1f}-{max(cpu):<7.1f}")
PY
    done
  done
  [ "$form" = whole ] || stop_servers
done
if [ -z "$serve_pid" ]; then start_ours whole; fi

# Memory per request: rounds of the same load must not grow the resident set.
rss0=$(rss_kib)
set -- $(run_wrk "$url/stats")
total=$3
rss1=$(rss_kib)
set -- $(run_wrk "$url/stats")
total2=$((total + $3))
rss2=$(rss_kib)

# Idle connections: each sends an unfinished head and then nothing.
python3 "$here/hold_connections.py" "$url" 0 0 "$idle" "$tmp/idle.ready" "$tmp/idle.done" &
idle_pid=$!
for _ in $(seq 1 600); do [ -e "$tmp/idle.ready" ] && break; sleep 0.1; done
sleep 1
rss3=$(rss_kib)
set -- $(run_wrk "$url/stats")
printf '%-22s %-9s %-6s %8s %19s %15s %7s   (with %s idle connections held)\n' "whole machine" "/stats" ours "" "$1" "$2" "$4" "$idle"
rss4=$(rss_kib)
touch "$tmp/idle.done"
wait $idle_pid 2>/dev/null || true
alive=$(cat "$tmp/idle.done.alive" 2>/dev/null || echo "?")

echo
echo "control server resident memory (KiB): start $rss0; after $total requests $rss1; after $total2 requests $rss2"
echo "  with $idle idle connections $rss3 ($(( (rss3 - rss2) * 1024 / idle )) bytes each); after serving beside them $rss4"
echo "  idle connections still open at the end: $alive of $idle"
