#!/bin/sh
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs fuzz targets, each for a while, starting from its seed inputs in
# fuzz/corpus/<target>/ (copied: the run's own finds stay out of the tree), with the flags
# fuzz/CMakeLists.txt gives the target. A crash stops with the failing input written to
# <build>/findings/; the end of the run repeats, for each failed target, the seed of its
# run and the failing input in base64 (gzip first when larger than 4 KiB), so that a CI
# log is enough to replay it.
#
# Usage: scripts/fuzz.sh [seconds per target] [target ...]   (default 20 s, every target)
# A long run of one target on every core:
#   scripts/fuzz.sh 3600 read_request_fuzz
# ORVIK_FUZZ_BUILD_DIR names another build folder than build/fuzz.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds=${1:-20}
[ $# -gt 0 ] && shift
build=${ORVIK_FUZZ_BUILD_DIR:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

bin=$build/fuzzers
findings=$build/findings
targets="$*"
if [ -z "$targets" ]; then
  targets=$(cd "$bin" && ls -- *_fuzz)
fi
mkdir -p "$findings"
# Readable stack traces in reports.
for s in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/lib/llvm-*/bin/llvm-symbolizer; do
  if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH="$s"; break; fi
done
# Long runs use every core (libFuzzer's fork mode).
parallel=""
if [ "$seconds" -gt 60 ]; then parallel="-fork=$(nproc)"; fi
status=0
failed=""
logs=$(mktemp -d /tmp/orvik-fuzz-logs.XXXXXX)
for t in $targets; do
  work=$(mktemp -d "/tmp/orvik-fuzz-$t.XXXXXX")
  if [ -d "fuzz/corpus/$t" ]; then cp -R "fuzz/corpus/$t/." "$work/"; fi
  flags=$(cat "$bin/$t.flags" 2>/dev/null || true)
  echo "== $t: $seconds s $flags"
  : > "$logs/$t.start"
  # The run's output is shown and kept; its exit status goes through a file past tee.
  # shellcheck disable=SC2086 # the flags are words
  { rc=0; ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      $flags $parallel -artifact_prefix="$findings/$t-" "$work" 2>&1 || rc=$?; echo "$rc" > "$logs/$t.rc"; } \
    | tee "$logs/$t.log"
  if [ "$(cat "$logs/$t.rc")" -ne 0 ]; then
    status=1
    failed="$failed $t"
  fi
  rm -rf "$work"
done

# What a failed run needs to be replayed: its seed and the input it stopped on.
for t in $failed; do
  seed=$(sed -n 's/.*INFO: Seed: \([0-9]*\).*/\1/p' "$logs/$t.log" | head -n 1)
  echo "== $t failed: seed ${seed:-unknown}"
  for f in $(find "$findings" -name "$t-*" -newer "$logs/$t.start" -type f); do
    size=$(wc -c < "$f")
    if [ "$size" -le 4096 ]; then
      echo "== $t failing input $f ($size bytes), base64: $(base64 -w0 "$f")"
    else
      echo "== $t failing input $f ($size bytes), gzip then base64: $(gzip -9c "$f" | base64 -w0)"
    fi
    echo "== $t replay: $bin/$t $flags $f"
  done
done
rm -rf "$logs"
exit $status
