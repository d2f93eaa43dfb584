#!/bin/sh
# Release signature check of a 1 GiB file beside libsodium's BLAKE2b-512 over the same file.
# Usage: bench/update_verify_bench.sh [build dir]   (configured with -DORVIK_BUILD_BENCH=ON)
# The file is written to $ORVIK_BENCH_DIR (default: the temporary folder) and removed after.
set -eu
build=${1:-build/bench}
ninja -C "$build" update_verify_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/update_verify_bench" --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    for b in runs:
        if b.get("run_name") == name and b.get("aggregate_name") == "median":
            return b["bytes_per_second"]
verify, blake = median("BM_VerifyFile/iterations:3/repeats:3"), median("BM_Blake2bFile/iterations:3/repeats:3")
print()
print(f"verify_file  {verify / 2**20:8.0f} MiB/s")
print(f"BLAKE2b-512  {blake / 2**20:8.0f} MiB/s")
print(f"ratio        {verify / blake:.3f}")
PY
