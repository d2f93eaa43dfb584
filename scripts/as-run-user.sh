#!/bin/sh
# Runs a command as the user the program is for. Not as root: the command runs as it is.
# As root, whose projects could never start (PostgreSQL refuses to run as root), it runs as
# the user who called sudo (SUDO_USER), or else as the unprivileged user orvik-run, made on
# first use with its home (and so its data) in /var/lib/orvik-run; with that user's HOME,
# its runtime folder and session bus when it has them, and a plain PATH.
#   scripts/as-run-user.sh <command> [args...]
set -eu
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi

run_user="${SUDO_USER:-}"
if [ -z "$run_user" ] || ! id -u "$run_user" >/dev/null 2>&1 || [ "$(id -u "$run_user")" -eq 0 ]; then
  run_user=orvik-run
  if ! id "$run_user" >/dev/null 2>&1; then
    useradd --system --user-group --create-home --home-dir /var/lib/$run_user --shell /bin/sh "$run_user"
  fi
fi
uid="$(id -u "$run_user")"
home="$(getent passwd "$run_user" | cut -d: -f6)"
if [ -z "$home" ] || [ ! -d "$home" ]; then
  echo "as-run-user: $run_user has no home folder ($home); the program keeps its data there" >&2
  exit 1
fi

# The login session's runtime folder and bus, when the user has one; orvik-run gets a
# runtime folder of its own.
runtime="/run/user/$uid"
if [ ! -d "$runtime" ] && [ "$run_user" = orvik-run ]; then
  runtime="$home/run"
  mkdir -p "$runtime"
  chown "$run_user:" "$runtime"
  chmod 700 "$runtime"
fi
runtime_var=""
bus_var=""
if [ -d "$runtime" ]; then
  runtime_var="XDG_RUNTIME_DIR=$runtime"
  if [ -S "$runtime/bus" ]; then bus_var="DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"; fi
fi
exec setpriv --reuid="$uid" --regid="$(id -g "$run_user")" --init-groups \
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u XDG_RUNTIME_DIR \
  -u DBUS_SESSION_BUS_ADDRESS -u MAIL \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" USER="$run_user" LOGNAME="$run_user" \
  ${runtime_var:+"$runtime_var"} ${bus_var:+"$bus_var"} "$@"
