#!/bin/sh
# Installs what is missing, builds the program (the `default` preset) and starts it.
# Without a display (DISPLAY unset) the program runs on a virtual X server (Xvfb), and
# without a session bus on one of its own (dbus-run-session), where a desktop's tray could
# show its icon.
# Run as root (or with sudo), the packages are installed and the build made as root, and
# the program runs as the user who called sudo, or else as the unprivileged user orvik-run
# (scripts/as-run-user.sh): PostgreSQL, and so every project, refuses to run as root.
#
# Ctrl+C, SIGTERM and SIGHUP (the terminal closed) are passed on to the program, which stops
# its children in order and ends; the script waits for that, and the virtual X server and
# the bus end after the program.
#   scripts/run.sh
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

program="$here/build/default/orvik-desktop"
as_user="$here/scripts/as-run-user.sh"
unreadable() {
  echo "run: $1 cannot be read by the user the program runs as; put the tree where that user can read it" >&2
  exit 1
}
# Before the long build: the tree, and a build left by an earlier run.
"$as_user" test -r "$here/CMakeLists.txt" || unreadable "$here"
if [ -e "$here/build/default" ]; then
  "$as_user" test -r "$here/build/default" -a -x "$here/build/default" || unreadable "$here/build/default"
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "run: as root; the program runs as an unprivileged user (projects can't run as root)" >&2
  # What the build writes is read by that user.
  umask 022
fi

./scripts/setup.sh
cmake --preset default
cmake --build --preset default

"$as_user" test -x "$program" -a -r "$here/build/default/resources" || unreadable "the build in $here/build/default"

# The program leads a process group of its own, so a signal from the terminal reaches this
# script but not the program: the script hands it on. The program, with the user switch, the
# virtual X server and the bus around it, runs in a session of its own, out of the terminal's
# reach, so that nothing around it ends before it has stopped its children. The innermost
# shell reports the program's process id before it becomes the program; a background command
# of a script starts with SIGINT and SIGQUIT ignored, which the program gets back as defaults.
run_dir="$(mktemp -d)"
trap 'rm -rf "$run_dir"' EXIT
chain=""
forward() {
  while [ ! -s "$run_dir/pid" ] && [ -n "$chain" ] && kill -0 "$chain" 2>/dev/null; do sleep 0.1; done
  if [ -s "$run_dir/pid" ]; then kill -s "$1" "$(cat "$run_dir/pid")" 2>/dev/null || :; fi
}
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward HUP' HUP

report='echo $$ >&3; exec env --default-signal=INT,QUIT "$0"'
with_bus='if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then exec dbus-run-session -- "$@"; fi; exec "$@"'
set -- sh -c "$with_bus" sh sh -c "$report" "$program"
if [ -z "${DISPLAY:-}" ]; then
  set -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
fi
setsid -w "$as_user" "$@" 3>"$run_dir/pid" &
chain=$!

# A signal ends the wait early; the program's end ends it for good.
status=0
while :; do
  if wait "$chain"; then status=0; else status=$?; fi
  kill -0 "$chain" 2>/dev/null || break
done
exit "$status"
