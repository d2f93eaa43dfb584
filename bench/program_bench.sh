#!/bin/sh
# The whole program beside its components started directly, in one run: start to the Qorlan
# page (against the Qorlan server alone, and against that server with a bare GTK+WebKit
# window loading the same page) and the program's idle memory (program_bench), the page's
# start command to the Host ready (program_bench) against the stack's components started
# directly (project_stack_bench).
# Starts PostgreSQL and the program under Xvfb, so it runs as the test user.
# Usage: bench/program_bench.sh [build dir] [extra benchmark flags]
#        (the build configured with -DORVIK_BUILD_BENCH=ON and the tests)
set -eu
build=$(cd "${1:-build/bench}" && pwd)
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")/.." && pwd)
ninja -C "$build" program_bench project_stack_bench orvik-desktop webkit_window dev_resources >/dev/null
out=$(mktemp /tmp/orvik-program-bench.XXXXXX)
direct=$(mktemp /tmp/orvik-program-bench-direct.XXXXXX)
chmod 666 "$out" "$direct"
# Every process a step starts (Xvfb, the program, PostgreSQL, Node.js, D-Bus...) inherits this
# mark, whatever process group or session it makes for itself: whichever way the script ends
# (a failed step, an interrupt), whatever still carries the mark is ended.
mark=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
marked() {
  for env in /proc/[0-9]*/environ; do
    if tr '\0' '\n' 2>/dev/null <"$env" | grep -qx "ORVIK_BENCH_RUN=$mark"; then
      pid=${env#/proc/}
      echo "${pid%/environ}"
    fi
  done
}
cleanup() {
  status=$?
  trap - EXIT INT TERM HUP
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    left=$(marked)
    [ -z "$left" ] && break
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null || true
    sleep 0.2
  done
  rm -f "$out" "$direct" "$out.log"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
run() {
  "$here/scripts/as-test-user.sh" env ORVIK_BENCH_RUN="$mark" ORVIK_TEST_RESOURCE_DIR="$build" "$@" >>"$out.log" 2>&1 ||
    { tail -20 "$out.log"; exit 1; }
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
row("  against a bare WebKit window", ms("BM_ProgramStartToQorlanPage"), ms("BM_WebKitWindowToQorlanPage"))
row("page start to Host ready (first)", ms("BM_PageStartToHostReady"), ms("BM_DirectFirstStart"))
row("page start to Host ready (warm)", runs["BM_PageStartToHostReady"]["warm_start_ms"], ms("BM_DirectWarmStart"))
prog_rss = runs["BM_ProgramStartToQorlanPage"]["idle_rss_mib"]
bare_rss = runs["BM_WebKitWindowIdle"]["idle_rss_mib"]
print(f"idle RSS with the page shown: program {prog_rss:.1f} MiB, bare GTK+WebKit window {bare_rss:.1f} MiB, "
      f"the program's own {prog_rss - bare_rss:+.1f} MiB (target 40 MB)")
PY
