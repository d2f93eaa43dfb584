#!/bin/sh
# Operator signing rates beside OpenSSL's on this machine.
# Usage: bench/crypto_bench.sh [build dir]   (configured with -DORVIK_BUILD_BENCH=ON)
set -eu
build=${1:-build/bench}
ninja -C "$build" crypto_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/crypto_bench" --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json
echo
echo "openssl speed ecdsap256 (one thread):"
openssl speed -seconds 3 ecdsap256 2>/dev/null | tee -a "$out.openssl" | tail -2
python3 - "$out" "$out.openssl" <<'PY'
import json, re, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ours_sign = runs["BM_Sign"]["items_per_second"]
ours_verify = runs["BM_Verify"]["items_per_second"]
line = [l for l in open(sys.argv[2]) if "nistp256" in l][-1].split()
ossl_sign, ossl_verify = float(line[-2]), float(line[-1])
print()
print(f"sign/s    ours {ours_sign:10.0f}  openssl {ossl_sign:10.0f}  ratio {ours_sign / ossl_sign:.2f}")
print(f"verify/s  ours {ours_verify:10.0f}  openssl {ossl_verify:10.0f}  ratio {ours_verify / ossl_verify:.2f}")
PY
rm -f "$out.openssl"
