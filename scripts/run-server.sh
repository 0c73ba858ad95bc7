#!/usr/bin/env bash
# Installs what is missing, builds a release binary and starts the server on the
# configuration file given as the first argument (default: drelk-server.conf in the
# current directory). Where none exists, the wizard creates it first. Further
# arguments go to the server (for example: -l info).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build/run" -DCMAKE_BUILD_TYPE=Release -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build/run" -j"$(nproc)"
server="$here/build/run/src/drelk-server"

conf="${1:-drelk-server.conf}"
[ $# -gt 0 ] && shift
if [ ! -e "$conf" ]; then
  # The server asks before creating a file, writes it with the wizard and exits.
  "$server" -c "$conf"
  [ -e "$conf" ] || { echo "No configuration file; not starting." >&2; exit 1; }
fi
exec "$server" -c "$conf" "$@"
