#!/bin/sh
# Installs what is missing, builds the program (the `default` preset) and starts it.
# Without a display (DISPLAY unset) the program runs on a virtual X server (Xvfb).
#   scripts/run.sh
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

./scripts/setup.sh
cmake --preset default
cmake --build --preset default

program="$here/build/default/orvik-desktop"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$program"
fi
exec "$program"
