#!/bin/sh
# A release archive through the updater's transfer beside `curl -o` from the same local
# server, and the ratio. Usage: bench/update_download_bench.sh [build dir]
# (configured with -DORVIK_BUILD_BENCH=ON). ORVIK_BENCH_DOWNLOAD_MIB sets the size (1024).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/bench}
build=$(cd "$build" && pwd)
ninja -C "$build" update_download_bench >/dev/null
out=$(mktemp /tmp/orvik-dl-bench.XXXXXX.json)
trap 'rm -f "$out"' EXIT
ORVIK_SOURCE_DIR="$here/.." "$build/bench/update_download_bench" \
  --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
curl, ours = runs["BM_Curl"], runs["BM_Transfer"]
mib = lambda b: b["bytes_per_second"] / (1 << 20)
print()
print(f"curl -o   {mib(curl):8.1f} MiB/s")
print(f"transfer  {mib(ours):8.1f} MiB/s  ratio {mib(ours) / mib(curl):.3f}")
print(f"progress reports {ours['reports_per_s']:.2f}/s, resident set growth {ours['rss_growth_MiB']:.1f} MiB")
print(f"cancel latency {runs['BM_CancelLatency']['real_time']:.0f} us (mean of {runs['BM_CancelLatency']['iterations']})")
PY
