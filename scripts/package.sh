#!/usr/bin/env bash
# Builds the Debian packages drelk-server and drelk-client from a clean build
# directory (default build/package), with Debian's hardening flags.
# Usage: bash scripts/package.sh [build-dir]; the .deb files end up in build-dir.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${1:-build/package}
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

# Everything hardening offers, bindnow included, exactly as a Debian package build gets it.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The start-up banner shows the build date and time on purpose.
export DEB_CPPFLAGS_MAINT_STRIP=-Wdate-time
cppflags=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
export LDFLAGS=$(dpkg-buildflags --get LDFLAGS)

rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DDK_PACKAGE=ON -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
(cd "$dir" && cpack -G DEB)
ls -1 "$dir"/*.deb
