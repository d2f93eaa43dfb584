#!/bin/sh
# The control server's /forward_http/ beside the Host reached directly and nginx's proxy_pass
# (with a keep-alive pool to the Host) on equal terms, in one run: a 1 GiB body (throughput,
# whether it came whole, the serving processes' resident memory while it flows) and a small
# page (requests per second from 8 connections under wrk). Every request says
# "Connection: close", as the control server answers one request per connection.
#
# Cores: our server (bench/forward_serve) and nginx are confined with taskset to the same
# cores, one core and then two, nginx with one worker per core; the Host stand-in and the
# rest of the project stack to cores of their own, the clients to others. Runs of the three
# paths alternate and are repeated; figures are ranges (lowest-highest), ratios compare the
# medians. Beside each rate, the CPU time the serving processes ran for it (their threads' run
# time from /proc): what the path costs, whatever else shares the cores. Needs nginx-light
# and wrk (scripts/setup.sh --bench); starts PostgreSQL, so the measuring part runs as the
# test user.
#
# Usage: bench/forward_bench.sh [build dir]   (configured with -DORVIK_BUILD_BENCH=ON)
# Environment: BENCH_REPEAT (default 3), BENCH_SECONDS (wrk, default 5), BENCH_SERVER_CORES
#              (default "2,3"; the one-core form takes the first), BENCH_HOST_CORES ("4,5"),
#              BENCH_CLIENT_CORES ("6,7"), BENCH_FORMS ("1 2"), BENCH_LARGE_BYTES (1 GiB).
set -eu
build=$(cd "${1:-build/bench}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${ORVIK_FORWARD_BENCH_INNER:-}" != 1 ]; then
  "$here/scripts/setup.sh" --bench
  ninja -C "$build" forward_bench forward_serve dev_resources >/dev/null
  exec "$here/scripts/as-test-user.sh" env ORVIK_FORWARD_BENCH_INNER=1 ORVIK_TEST_RESOURCE_DIR="$build" \
    BENCH_REPEAT="${BENCH_REPEAT:-3}" BENCH_SECONDS="${BENCH_SECONDS:-5}" BENCH_SERVER_CORES="${BENCH_SERVER_CORES:-2,3}" \
    BENCH_HOST_CORES="${BENCH_HOST_CORES:-4,5}" BENCH_CLIENT_CORES="${BENCH_CLIENT_CORES:-6,7}" \
    BENCH_FORMS="${BENCH_FORMS:-1 2}" BENCH_LARGE_BYTES="${BENCH_LARGE_BYTES:-1073741824}" sh "$here/bench/forward_bench.sh" "$build"
fi

repeat=$BENCH_REPEAT
seconds=$BENCH_SECONDS
server_cores=$BENCH_SERVER_CORES
host_cores=$BENCH_HOST_CORES
client_cores=$BENCH_CLIENT_CORES
large=$BENCH_LARGE_BYTES
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/orvik-forward-bench.XXXXXX)
serve_pid=""
nginx_pid=""
stop_servers() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$serve_pid" ]; then
    exec 3>&-  # the server stops its stack when its standard input ends
    wait "$serve_pid" 2>/dev/null || true
  fi
  serve_pid=""
  nginx_pid=""
}
cleanup() {
  stop_servers
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

descendants() {
  for c in $(ps -o pid= --ppid "$1"); do
    echo "$c"
    descendants "$c"
  done
}

start_ours() {
  rm -f "$tmp/stdin" "$tmp/addr"
  mkfifo "$tmp/stdin"
  taskset -c "$1" "$build/bench/forward_serve" "$tmp/serve" <"$tmp/stdin" >"$tmp/addr" 2>"$tmp/serve.log" &
  serve_pid=$!
  exec 3>"$tmp/stdin"
  for _ in $(seq 1 1200); do
    grep -q '^serving ' "$tmp/addr" && break
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^serving ' "$tmp/addr"; then
    tail -20 "$tmp/serve.log"
    exit 1
  fi
  read -r _ cport token hport <<EOF
$(grep '^serving ' "$tmp/addr")
EOF
  # The project stack (the Host stand-in, PostgreSQL...) inherited the server's cores.
  for p in $(descendants "$serve_pid"); do taskset -a -p -c "$host_cores" "$p" >/dev/null 2>&1 || true; done
  host_pid=$(ss -Hltnp "sport = :$hport" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1)
}

start_nginx() {
  nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$tmp/nginx/logs"
  cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream host { server 127.0.0.1:$hport; keepalive 32; keepalive_timeout 30s; }
  server {
    listen 127.0.0.1:$nport;
    location / {
      proxy_pass http://host;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host localhost;
      proxy_set_header X-Zelk-Key bench-zelk-key;
      proxy_buffering off;
      proxy_read_timeout 120s;
    }
  }
}
CONF
  taskset -c "$1" /usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 3>&- &
  nginx_pid=$!
  for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nport/fwd/small" >/dev/null 2>&1 && break; sleep 0.1; done
}

# The port, target, header and watched processes of a path.
path_args() {
  case $1 in
    direct) echo "$hport" ;;
    ours) echo "$cport" ;;
    nginx) echo "$nport" ;;
  esac
}
prefix() { if [ "$1" = ours ]; then echo "/forward_http/bench"; fi; }
watched() {
  case $1 in
    direct) echo "$host_pid" ;;
    ours) echo "$serve_pid" ;;
    nginx) echo "$nginx_pid $(ps -o pid= --ppid "$nginx_pid")" | tr -s ' \n' ',' ;;
  esac
}

# CPU time the processes given (and their threads) have run, in nanoseconds: what the path
# costs whatever else shares the cores.
cpu_ns() {
  for p in $(echo "$@" | tr ',' ' '); do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{s += $1} END {printf "%.0f\n", s}'
}

# One 1 GiB fetch: the client's line, then the serving processes' CPU milliseconds.
large_run() {
  cpu0=$(cpu_ns "$(watched "$1")")
  line=$(large_fetch "$1")
  cpu1=$(cpu_ns "$(watched "$1")")
  echo "$line $(( (cpu1 - cpu0) / 1000000 ))"
}

large_fetch() {
  if [ "$1" = ours ]; then
    taskset -c "$client_cores" "$build/bench/forward_bench" "$(path_args "$1")" "$(prefix "$1")/fwd/big?bytes=$large" "$large" \
      --header "Authorization: Bearer $token" --watch "$(watched "$1")" || true
  else
    taskset -c "$client_cores" "$build/bench/forward_bench" "$(path_args "$1")" "/fwd/big?bytes=$large" "$large" \
      --watch "$(watched "$1")" || true
  fi
}

# One wrk run: "<requests/s> <errors> <CPU µs per request>", the CPU of the serving
# processes (for direct, the Host; else the proxy alone).
small_run() {
  url="http://127.0.0.1:$(path_args "$1")$(prefix "$1")/fwd/small"
  cpu0=$(cpu_ns "$(watched "$1")")
  if [ "$1" = ours ]; then
    out=$(taskset -c "$client_cores" wrk -t2 -c8 -d"${seconds}s" -H "Connection: close" -H "Authorization: Bearer $token" "$url")
  else
    out=$(taskset -c "$client_cores" wrk -t2 -c8 -d"${seconds}s" -H "Connection: close" "$url")
  fi
  cpu1=$(cpu_ns "$(watched "$1")")
  echo "$out" >>"$tmp/wrk.log"
  echo "$out" | CPU_NS=$((cpu1 - cpu0)) python3 -c '
import os, re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) ([0-9]+)", text))
non2xx = re.search(r"Non-2xx or 3xx responses: ([0-9]+)", text)
errs += int(non2xx.group(1)) if non2xx else 0
reqs = int(re.search(r"([0-9]+) requests in", text).group(1))
cpu = int(os.environ["CPU_NS"]) / 1000 / max(reqs, 1)
print(f"{rps:.0f} {errs} {cpu:.1f}")
'
}

echo "servers on cores $server_cores, Host stand-in on $host_cores, clients on $client_cores; $repeat runs each"
for form in $BENCH_FORMS; do
  case $form in
    1) cores=${server_cores%%,*}; workers=1 ;;
    *) cores=$server_cores; workers=$(echo "$cores" | tr ',' '\n' | wc -l) ;;
  esac
  start_ours "$cores"
  start_nginx "$cores" "$workers"
  for p in direct ours nginx; do : >"$tmp/large.$p"; : >"$tmp/small.$p"; done
  for _ in $(seq 1 "$repeat"); do
    for p in direct ours nginx; do large_run $p >>"$tmp/large.$p"; done
  done
  for _ in $(seq 1 "$repeat"); do
    for p in direct ours nginx; do small_run $p >>"$tmp/small.$p"; done
  done
  echo
  echo "form: $form core(s) ($cores), nginx $workers worker(s), our server $(ls "/proc/$serve_pid/task" | wc -l) threads"
  python3 - "$tmp" "$large" <<'PY'
import statistics, sys
tmp, size = sys.argv[1], int(sys.argv[2])
def rows(name):
    return [l.split() for l in open(f"{tmp}/{name}") if l.strip()]
print(f"  {size / 2**30:g} GiB body    MiB/s (range)     server rss before -> peak (MiB)   CPU ms/GiB      incomplete")
med = {}
cpu_med = {}
for p in ("direct", "ours", "nginx"):
    r = rows(f"large.{p}")
    rates = [size / float(x[0]) / 2**20 for x in r if x[1] == "1"]
    cpu = [int(x[5]) * 2**30 / size for x in r if x[1] == "1"]
    bad = [x[4] for x in r if x[1] != "1"]
    med[p] = statistics.median(rates) if rates else 0
    cpu_med[p] = statistics.median(cpu) if cpu else 0
    rng = f"{min(rates):6.0f}-{max(rates):<6.0f}" if rates else "     -      "
    crng = f"{min(cpu):5.0f}-{max(cpu):<5.0f}" if cpu else "     -     "
    before = max(int(x[2]) for x in r) / 1024 if r else 0
    peak = max(int(x[3]) for x in r) / 1024 if r else 0
    print(f"  {p:14} {rng:15} {before:10.1f} -> {peak:7.1f}        {crng:14}  {len(bad)} {' '.join(bad[:1])}")
if med["direct"] and med["nginx"]:
    print(f"  ours / direct = {med['ours'] / med['direct']:.2f}, ours / nginx = {med['ours'] / med['nginx']:.2f}")
if cpu_med["ours"]:
    print(f"  CPU per GiB, nginx / ours = {cpu_med['nginx'] / cpu_med['ours']:.2f}")
print("  small page, 8 connections   req/s (range)      errors   CPU µs/request")
smed = {}
scpu = {}
for p in ("direct", "ours", "nginx"):
    r = rows(f"small.{p}")
    rates = [float(x[0]) for x in r]
    cpu = [float(x[2]) for x in r]
    smed[p] = statistics.median(rates)
    scpu[p] = statistics.median(cpu)
    print(f"  {p:26} {min(rates):7.0f}-{max(rates):<7.0f}   {sum(int(x[1]) for x in r):6}   {min(cpu):6.1f}-{max(cpu):<6.1f}")
print(f"  ours / nginx = {smed['ours'] / smed['nginx']:.2f}, ours / direct = {smed['ours'] / smed['direct']:.2f}")
if scpu["ours"]:
    print(f"  CPU per request, nginx / ours = {scpu['nginx'] / scpu['ours']:.2f}")
PY
  stop_servers
done
