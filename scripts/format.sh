#!/bin/sh
# Formats the C++ sources with clang-format 19 and the repository's .clang-format.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists each file that is not formatted and
#                               exits with 1 when there is one
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
format=clang-format-19
command -v "$format" >/dev/null 2>&1 || { echo "format: $format is missing (scripts/setup.sh installs it)" >&2; exit 1; }

# Every C++ file of ours; build trees are not.
files() {
  find src tests bench fuzz config libs -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
    -not -path '*/build/*' | sort
}

if [ "${1:-}" = "--check" ]; then
  bad=0
  for f in $(files); do
    if ! "$format" --style=file "$f" | cmp -s - "$f"; then
      echo "not formatted: $f (scripts/format.sh formats it)"
      bad=1
    fi
  done
  exit $bad
fi
files | xargs "$format" --style=file -i
