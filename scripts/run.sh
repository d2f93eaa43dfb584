#!/bin/sh
# Installs what is missing, builds the program (the `default` preset) and starts it.
# Without a display (DISPLAY unset) the program runs on a virtual X server (Xvfb).
# Run as root (or with sudo), the packages are installed and the build made as root, and
# the program runs as the user who called sudo, or else as the unprivileged user orvik-run
# (scripts/as-run-user.sh): PostgreSQL, and so every project, refuses to run as root.
#   scripts/run.sh
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

./scripts/setup.sh
cmake --preset default
cmake --build --preset default

program="$here/build/default/orvik-desktop"
as_user="$here/scripts/as-run-user.sh"
if ! "$as_user" test -x "$program" -a -r "$here/build/default/resources"; then
  echo "run: the build in $here/build/default cannot be read by the user the program runs as;" \
    "put the tree where that user can read it" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "run: as root; the program runs as an unprivileged user (projects can't run as root)" >&2
fi
if [ -z "${DISPLAY:-}" ]; then
  exec "$as_user" xvfb-run -a -s "-screen 0 1920x1080x24" "$program"
fi
exec "$as_user" "$program"
