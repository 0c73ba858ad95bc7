#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: a normal
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build (leaks fail),
# after a short run of every fuzz target (scripts/fuzz.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
set -e
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$jobs"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDK_SANITIZE=ON -DDK_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
set +e

status=0
echo "=== fuzz targets (short run) ==="
bash scripts/fuzz.sh || status=1

echo "=== normal build ==="
(cd build/release && ctest --output-on-failure -j"$jobs" --timeout 900) || status=1

echo "=== normal build, servers with two workers and keys off the loop ==="
# The suites that start drelk-server run again with DK_TEST_WORKERS=2 and
# DK_TEST_KEY_THREADS=2 (every config the test launcher writes asks for two workers
# and two key threads; tests/support/server_process.h).
# Left out: the Workers suite, which sets its own counts, and the suites that never
# start a server. About two minutes here.
server_suites='Listener|BalancerTest|ConnectTest|FallbackLookup|RelayTest|ReuseTest|FallbackProxyTest'
server_suites+='|ProbeReactionTest|FaultsTest|HostilePeerTest|ClientInput|ObfsServer|OwnAddresses|SelfConnection'
server_suites+='|ProbeHeadTest|ProxyHeaderTest|TunnelServer|SendPath|OutgoingStage|UdpAssociation'
server_suites+='|UdpMalformedFrames|UdpTeardown|UdpNames|UsersServer|ServerMetrics|AdminTest'
server_suites+='|ClientForward|ClientPing|ClientResend|ClientServers|ClientSession|ClientSocks'
server_suites+='|Disguise/ClientDownload|HttpProxy|ClientHandshakes|ClientMetrics|Proxies/BrowserTest'
(cd build/release && DK_TEST_WORKERS=2 DK_TEST_KEY_THREADS=2 ctest --output-on-failure -j"$jobs" --timeout 900 -R "^($server_suites)\.") ||
    status=1

echo "=== sanitizer build ==="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j"$jobs" --timeout 900) || status=1
# Keys off the loop under the sanitizers: a tunnel may go down while its key is derived.
(cd build/asan && DK_TEST_KEY_THREADS=2 ctest --output-on-failure -j"$jobs" --timeout 900 \
    -R "^(ClientInput|HostilePeerTest|ProbeReactionTest|ObfsServer|KeysOffLoop)\.") || status=1
exit $status
