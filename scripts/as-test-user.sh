#!/bin/sh
# Runs a command as the unprivileged test user with HOME and the XDG directories in a
# fresh temporary directory. Run as root: PostgreSQL refuses to run as root, and tests
# must never touch a real user's data.
#   scripts/as-test-user.sh <command> [args...]
set -eu
TEST_USER=orvik-test
if [ "$(id -u)" -eq 0 ]; then
  if ! id "$TEST_USER" >/dev/null 2>&1; then
    useradd --system --user-group --create-home --home-dir /var/lib/$TEST_USER --shell /bin/sh "$TEST_USER"
  fi
  run_as() { setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --init-groups "$@"; }
  owner="$TEST_USER"
else
  run_as() { "$@"; }
  owner="$(id -un)"
fi
scratch="$(mktemp -d /tmp/orvik-test-home.XXXXXX)"
mkdir -p "$scratch/home" "$scratch/data" "$scratch/cache" "$scratch/config" "$scratch/run"
chmod 700 "$scratch/run"
chown -R "$owner" "$scratch"
trap 'rm -rf "$scratch"' EXIT INT TERM
# A plain PATH: root's own directories (under /root) are not the test user's to search.
run_as env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
  XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run" TMPDIR=/tmp "$@"
