#!/bin/sh
# The control server's /forward_http/ against the Host directly and nginx's proxy_pass: a
# 1 GiB body (throughput, resident memory during the stream) and small pages (requests per
# second). Needs nginx-light (scripts/setup.sh --bench); starts PostgreSQL, so it runs as
# the test user.
# Usage: bench/forward_bench.sh [build dir] [extra benchmark flags]
#        (the build configured with -DORVIK_BUILD_BENCH=ON)
set -eu
build=$(cd "${1:-build/bench}" && pwd)
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")/.." && pwd)
ninja -C "$build" forward_bench dev_resources >/dev/null
out=$(mktemp /tmp/orvik-forward-bench.XXXXXX)
chmod 666 "$out"
trap 'rm -f "$out" "$out.log"' EXIT
"$here/scripts/as-test-user.sh" env ORVIK_TEST_RESOURCE_DIR="$build" "$build/bench/forward_bench" \
  --benchmark_out="$out" --benchmark_out_format=json "$@" >"$out.log" 2>&1 || { tail -20 "$out.log"; exit 1; }
python3 - "$out" <<'PY'
import json, sys
runs = {"/".join(b["name"].split("/")[:2]): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
large = {k: runs[f"large_body/{k}"] if f"large_body/{k}" in runs else None for k in ("direct", "forward_http", "nginx")}
def mibs(b): return b["bytes_per_second"] / 2**20
print("1 GiB body          MiB/s   rss before   rss peak")
for k, b in large.items():
    print(f"  {k:14}{mibs(b):9.0f}{b['rss_before_MiB']:11.1f}MiB{b['rss_peak_MiB']:9.1f}MiB")
d, p, n = (mibs(large[k]) for k in ("direct", "forward_http", "nginx"))
print(f"  forward_http / direct = {p / d:.2f}, forward_http / nginx = {p / n:.2f}")
print("small page, 8 connections   req/s")
for k in ("direct", "forward_http", "nginx"):
    b = runs[f"small_pages/{k}"]
    print(f"  {k:26}{b['req_per_s']:7.0f}  (failed {b['failed']:.0f})")
PY
