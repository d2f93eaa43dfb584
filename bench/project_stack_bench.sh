#!/bin/sh
# Whole project stacks through the project supervisor beside the same components started
# directly, and what the supervisor adds. Starts PostgreSQL, so it runs as the test user.
# Usage: bench/project_stack_bench.sh [build dir] [extra benchmark flags]
#        (the build configured with -DORVIK_BUILD_BENCH=ON)
set -eu
build=$(cd "${1:-build/bench}" && pwd)
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")/.." && pwd)
ninja -C "$build" project_stack_bench dev_resources >/dev/null
out=$(mktemp /tmp/orvik-stack-bench.XXXXXX)
chmod 666 "$out"
trap 'rm -f "$out"' EXIT
# The children's own output goes to a log; the figures come from the JSON report.
"$here/scripts/as-test-user.sh" env ORVIK_TEST_RESOURCE_DIR="$build" "$build/bench/project_stack_bench" \
  --benchmark_out="$out" --benchmark_out_format=json "$@" >"$out.log" 2>&1 || { tail -20 "$out.log"; exit 1; }
rm -f "$out.log"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name): return runs[name]["real_time"]
print(f"{'':22}{'supervisor':>12}{'direct':>12}{'added':>9}")
for what, stack, direct in [("first start (initdb)", "BM_StackFirstStart", "BM_DirectFirstStart"),
                            ("warm start", "BM_StackWarmStart", "BM_DirectWarmStart"),
                            ("stop", "BM_StackStop", "BM_DirectStop")]:
    s, d = ms(stack), ms(direct)
    print(f"{what:22}{s:10.0f}ms{d:10.0f}ms{(s - d) / d * 100:8.1f}%")
print(f"{'time to Host ready':22}{ms('BM_StackTimeToHostReady'):10.0f}ms")
parts = runs["BM_DirectWarmStart"]
print("direct warm start parts: " + ", ".join(
    f"{k[:-2]} {parts[k] * 1000:.0f}ms" for k in ("postgres_s", "scripts_s", "garage_s", "host_s") if k in parts))
PY
