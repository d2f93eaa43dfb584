#!/bin/sh
# Builds and runs every test: installs what is missing, checks the sources' format
# (scripts/format.sh --check), builds the default preset (with the
# benchmarks, built, not run, so that they keep compiling) and the sanitizer preset, runs all
# tests (unit, integration, end to end under Xvfb) on the default build and the unit and
# integration tests on the AddressSanitizer/UBSan build, then a short run of each fuzz target.
# As root, the build and the tests run as the unprivileged user orvik-test on a copy of
# the tree that it owns (PostgreSQL refuses to run as root).
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

if [ "${1:-}" != "--unprivileged" ]; then
  ./scripts/setup.sh
  if [ "$(id -u)" -eq 0 ]; then
    TEST_USER=orvik-test
    if ! id "$TEST_USER" >/dev/null 2>&1; then
      useradd --system --user-group --create-home --home-dir /var/lib/$TEST_USER --shell /bin/sh "$TEST_USER"
    fi
    work=/var/lib/$TEST_USER/tree
    mkdir -p "$work"
    rsync -a --delete --exclude /build --exclude /.git ./ "$work/"
    chown -R "$TEST_USER:$TEST_USER" "$work"
    exec "$here/scripts/as-test-user.sh" sh "$work/scripts/test.sh" --unprivileged
  fi
fi

jobs="$(nproc)"
# Each step's time, repeated at the end.
times=""
timed() {
  step=$1
  shift
  start=$(date +%s)
  rc=0
  "$@" || rc=$?
  times="$times$step: $(( $(date +%s) - start )) s
"
  return $rc
}
build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}

run_tests() {
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
  else
    "$@"
  fi
}

# Each run's output goes to the terminal and to build/test-logs/<name>.log; what failed is
# repeated at the very end, where a CI log's tail shows it.
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
logged() {
  name=$1
  shift
  { "$@" 2>&1; echo $? > "$logs/$name.rc"; } | tee "$logs/$name.log"
  [ "$(cat "$logs/$name.rc")" -eq 0 ]
}

status=0
# Unformatted sources fail the run, after every test has still run.
timed "format check" logged format ./scripts/format.sh --check || status=1
timed "default build" build default
timed "sanitizer build" build asan
timed "default tests" logged default run_tests ctest --preset default -j "$jobs" --timeout 300 --output-on-failure || status=1
timed "sanitizer tests" logged asan run_tests \
  ctest --preset asan -j "$jobs" --timeout 300 --output-on-failure || status=1
# A short run of every fuzz target (scripts/fuzz.sh alone for a long one).
timed "fuzz build and runs" logged fuzz ./scripts/fuzz.sh 20 || status=1

echo
echo "==================== time of each step ===================="
printf '%s' "$times"

if [ $status -ne 0 ]; then
  echo
  echo "==================== what failed ===================="
  for run in default asan; do
    [ "$(cat "$logs/$run.rc")" -eq 0 ] && continue
    echo "---- $run: the failed tests' output (first 60 lines each)"
    awk '/Test +#[0-9]+: / { n = /\*\*\*/ ? 60 : 0 } n > 0 { print; n-- }' "$logs/$run.log"
    sed -n '/tests FAILED:/,$p' "$logs/$run.log"
  done
  if [ "$(cat "$logs/format.rc")" -ne 0 ]; then
    echo "---- format (scripts/format.sh formats these files)"
    cat "$logs/format.log"
  fi
  if [ "$(cat "$logs/fuzz.rc")" -ne 0 ]; then
    echo "---- fuzz"
    # fuzz.sh's own lines ("== ...") carry each failed target's seed and failing input.
    grep -E '^== |ERROR|SUMMARY|check failed|artifact|Test unit written' "$logs/fuzz.log" || true
  fi
fi
exit $status
