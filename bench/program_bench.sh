#!/bin/sh
# The whole program beside its components started directly, in one run: start to the Qorlan
# page and the program's idle memory (program_bench), the page's start command to the Host
# ready (program_bench) against the stack's components started directly (project_stack_bench).
# Starts PostgreSQL and the program under Xvfb, so it runs as the test user.
# Usage: bench/program_bench.sh [build dir] [extra benchmark flags]
#        (the build configured with -DORVIK_BUILD_BENCH=ON and the tests)
set -eu
build=$(cd "${1:-build/bench}" && pwd)
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")/.." && pwd)
ninja -C "$build" program_bench project_stack_bench orvik-desktop dev_resources >/dev/null
out=$(mktemp /tmp/orvik-program-bench.XXXXXX)
direct=$(mktemp /tmp/orvik-program-bench-direct.XXXXXX)
chmod 666 "$out" "$direct"
trap 'rm -f "$out" "$direct" "$out.log"' EXIT
run() {
  "$here/scripts/as-test-user.sh" env ORVIK_TEST_RESOURCE_DIR="$build" "$@" >>"$out.log" 2>&1 || { tail -20 "$out.log"; exit 1; }
}
run xvfb-run -a -s "-screen 0 1920x1080x24" "$build/bench/program_bench" \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
run "$build/bench/project_stack_bench" --benchmark_filter='BM_Direct(First|Warm)Start' \
  --benchmark_out="$direct" --benchmark_out_format=json
python3 - "$out" "$direct" <<'PY'
import json, sys
runs = {}
for f in sys.argv[1:]:
    runs.update({b["name"].split("/")[0]: b for b in json.load(open(f))["benchmarks"]})
def ms(name): return runs[name]["real_time"]
print(f"{'':34}{'program':>10}{'direct':>10}{'added':>9}")
def row(what, prog, direct):
    p, d = prog, direct
    print(f"{what:34}{p:8.0f}ms{d:8.0f}ms{(p - d) / d * 100:8.1f}%")
row("start to Qorlan page shown", ms("BM_ProgramStartToQorlanPage"), ms("BM_DirectQorlanServer"))
row("page start to Host ready (first)", ms("BM_PageStartToHostReady"), ms("BM_DirectFirstStart"))
row("page start to Host ready (warm)", runs["BM_PageStartToHostReady"]["warm_start_ms"], ms("BM_DirectWarmStart"))
print(f"program idle RSS with the page shown: {runs['BM_ProgramStartToQorlanPage']['idle_rss_mib']:.1f} MiB (target 40 MB)")
PY
