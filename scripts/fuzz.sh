#!/bin/sh
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs fuzz targets, each for a while, starting from its seed inputs in
# fuzz/corpus/<target>/ (copied: the run's own finds stay out of the tree). A crash stops
# with the failing input written to build/fuzz/findings/.
#
# Usage: scripts/fuzz.sh [seconds per target] [target ...]   (default 20 s, every target)
# A long run of one target on every core:
#   scripts/fuzz.sh 3600 read_request_fuzz
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds=${1:-20}
[ $# -gt 0 ] && shift

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

bin=build/fuzz/fuzzers
targets="$*"
if [ -z "$targets" ]; then
  targets=$(cd "$bin" && ls -- *_fuzz)
fi
mkdir -p build/fuzz/findings
# Readable stack traces in reports.
for s in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/lib/llvm-*/bin/llvm-symbolizer; do
  if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH="$s"; break; fi
done
# Long runs use every core (libFuzzer's fork mode).
parallel=""
if [ "$seconds" -gt 60 ]; then parallel="-fork=$(nproc)"; fi
status=0
for t in $targets; do
  work=$(mktemp -d "/tmp/orvik-fuzz-$t.XXXXXX")
  if [ -d "fuzz/corpus/$t" ]; then cp -R "fuzz/corpus/$t/." "$work/"; fi
  echo "== $t: $seconds s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      $parallel -artifact_prefix="build/fuzz/findings/$t-" "$work"; then
    status=1
  fi
  rm -rf "$work"
done
exit $status
