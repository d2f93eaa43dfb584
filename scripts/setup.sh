#!/bin/sh
# Installs the Debian packages the build, the program and the tests need; with --bench also
# what the benchmarks compare against and load with (nginx for bench/forward_bench.sh and
# bench/control_server_bench.sh, wrk for the latter).
# Idempotent: packages already present are left alone.
set -eu

PACKAGES="
  build-essential g++ cmake ninja-build pkg-config git
  libboost1.81-dev
  libbotan-2-dev libsodium-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-1
  libbrotli-dev brotli libarchive-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev minisign
  clang-19 libclang-rt-19-dev lld-19 clang-format-19
  postgresql-15 postgresql-client-15
  xvfb xauth x11-apps imagemagick
  util-linux procps iproute2 curl rsync dbus-daemon
"
if [ "${1:-}" = "--bench" ]; then
  PACKAGES="$PACKAGES nginx-light wrk"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# Node.js 20 may come from another repository; only ask Debian for it when absent.
if ! command -v node >/dev/null 2>&1; then
  missing="$missing nodejs"
fi

if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $missing
fi
