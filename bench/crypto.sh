#!/usr/bin/env bash
# Runs the chunk-stream benchmark and OpenSSL's own AES-128-GCM speed test on this
# machine, then prints how close seal+open of 16383-byte chunks comes to OpenSSL.
#
# A chunk that is sealed by one side and opened by the other goes through AES-GCM
# twice, so the comparison counts 2 x 16383 bytes per seal+open against OpenSSL's
# bytes per second at 16384 (the goal is 0.8 or more); the payload figure, which
# counts each byte once, is printed beside it. Both sides are CPU times: openssl
# speed measures user time, the benchmark process CPU time. The machine is shared, so
# each side keeps its least disturbed figure: the fastest of 8 benchmark repetitions
# and the best of 5 openssl runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DK_BENCH_BUILD_DIR:-$root/build/crypto-bench}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target crypto_bench -j2 >/dev/null

csv=$("$build/bench/crypto_bench" --benchmark_format=csv --benchmark_repetitions=8 \
      --benchmark_report_aggregates_only=true 2>/dev/null)
openssl_bps=$(for run in 1 2 3 4 5; do
                openssl speed -evp aes-128-gcm -bytes 16384 -seconds 3 2>/dev/null
              done | awk '/^(AES-128-GCM|aes-128-gcm)/ { v = $NF; sub(/k$/, "", v); if (v * 1000 > best) best = v * 1000 }
                          END { if (best > 0) printf "%.0f", best }')
if [ -z "$openssl_bps" ]; then
  echo "openssl speed printed no AES-128-GCM figure" >&2
  exit 1
fi

echo "$csv" | awk -F, -v openssl="$openssl_bps" '
  # cpu_time is the 4th column, in the unit of the 5th.
  function ns(t, unit) { return unit == "us" ? t * 1000 : unit == "ms" ? t * 1e6 : t }
  $1 ~ /_min"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_min$/, "", name)
    t[name] = ns($4, $5)
  }
  END {
    printf "CPU time per call (fastest of 8 repetitions):\n"
    n = split("BM_Seal/16383 BM_Open/16383 BM_SealOpen/16383 BM_Seal/1 BM_Open/1 BM_SealOpen/1 BM_DeriveKey", names, " ")
    for (i = 1; i <= n; i++) printf "  %-20s %12.1f ns\n", names[i], t[names[i]]
    so = t["BM_SealOpen/16383"]
    payload = 16383 / (so * 1e-9)
    passes = 2 * payload
    printf "openssl speed -evp aes-128-gcm, 16384-byte blocks (best of 5): %.1f MB/s\n", openssl / 1e6
    printf "seal+open, 16383-byte chunks: %.1f MB/s of payload, %.1f MB/s through AES-GCM (2 passes)\n", payload / 1e6, passes / 1e6
    printf "ratio to openssl, per AES-GCM pass (goal >= 0.8): %.2f\n", passes / openssl
    printf "ratio to openssl, per payload byte:               %.2f\n", payload / openssl
    printf "key derivation: %.1f us each, %.1f us per connection (one per direction)\n", t["BM_DeriveKey"] / 1000, 2 * t["BM_DeriveKey"] / 1000
  }'
