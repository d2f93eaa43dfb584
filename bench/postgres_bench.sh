#!/bin/sh
# PostgreSQL start-up through the program beside pg_ctl/initdb, and the ratios.
# Usage: bench/postgres_bench.sh [build dir]   (configured with -DORVIK_BUILD_BENCH=ON)
# As root it runs the benchmark as the unprivileged test user (PostgreSQL refuses root).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/bench}
build=$(cd "$build" && pwd)
ninja -C "$build" postgres_bench dev_resources >/dev/null
out=$(mktemp /tmp/orvik-pg-bench.XXXXXX.json)
chmod 666 "$out"
trap 'rm -f "$out"' EXIT
"$here/../scripts/as-test-user.sh" env ORVIK_TEST_RESOURCE_DIR="$build" "$build/bench/postgres_bench" \
  --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name):
    return runs[name]["real_time"]
print()
for label, ours, direct in (("existing cluster", "BM_ExistingCluster_Ours", "BM_ExistingCluster_PgCtl"),
                            ("first start (initdb)", "BM_FirstStart_Ours", "BM_FirstStart_Direct")):
    print(f"{label:22s} ours {ms(ours):8.1f} ms  pg_ctl/initdb {ms(direct):8.1f} ms  ratio {ms(ours) / ms(direct):.2f}")
PY
