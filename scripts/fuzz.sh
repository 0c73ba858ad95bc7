#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz, AddressSanitizer + UBSan) and
# runs each one for a fixed time on a scratch copy of its seed corpus (fuzz/corpus/<target>
# is never grown by a run). Any crash, leak, timeout, out-of-memory or sanitizer report
# fails the run; the inputs that caused it are kept under build/fuzz/artifacts/<target>/.
#
#   bash scripts/fuzz.sh                       # every target, 30 s each
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh      # a longer run: 600 s each
#   bash scripts/fuzz.sh config_fuzz           # only the named targets
#
# Prints one line per target with its executions and final coverage, then exactly one
# line "fuzz: N passed, M failed"; exits non-zero when any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
all_targets=(cipher_stream_fuzz http_decode_fuzz config_fuzz request_fuzz udp_frames_fuzz client_reply_fuzz http_proxy_fuzz proxy_protocol_fuzz
             metrics_request_fuzz rules_fuzz
             dns_message_fuzz)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

# clang with its fuzzer and sanitizer runtimes.
if ! command -v clang++ >/dev/null 2>&1 ||
   ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  echo "Installing: clang libclang-rt-dev"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-dev || exit 1
fi

build=build/fuzz
if ! CC=clang CXX=clang++ cmake -S . -B "$build" -DDK_BUILD_TESTS=OFF -DDK_BUILD_BENCH=OFF -DDK_FUZZ=ON >/dev/null ||
   ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"; then
  echo "fuzz: build failed"
  echo "fuzz: 0 passed, ${#targets[@]} failed"
  exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

passed=0
failed=0
summaries=()
for target in "${targets[@]}"; do
  work="$scratch/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "fuzz/corpus/$target/." "$work/corpus/" 2>/dev/null
  log="$work/log"
  echo "=== $target (${seconds} s)"
  "$build/fuzz/$target" "$work/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" >"$log" 2>&1
  status=$?

  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  cov_line=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$cov_line" | grep -o '[0-9]*$')
  ft=$(grep -o 'ft: [0-9]*' <<<"$cov_line" | grep -o '[0-9]*$')
  corpus=$(grep -o 'corp: [0-9]*' <<<"$cov_line" | grep -o '[0-9]*$')
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*' <<<"$cov_line" | tr -d '#')
  line="$target: #${runs:-?} executions, cov: ${cov:-?}, ft: ${ft:-?}, corpus: ${corpus:-?}"

  # A report that did not end the process (or a guard line) fails the target as well.
  if [ $status -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|loopback guard:|invariant broken|tunnel harness:' "$log"; then
    failed=$((failed + 1))
    summaries+=("$line  FAILED (exit $status)")
    echo "--- $target failed (exit $status); the end of its log:"
    tail -n 60 "$log"
    if compgen -G "$work/artifacts/*" >/dev/null; then
      rm -rf "$build/artifacts/$target"
      mkdir -p "$build/artifacts/$target"
      cp "$work/artifacts/"* "$build/artifacts/$target/"
      echo "--- inputs kept in $build/artifacts/$target/ (re-run one: $build/fuzz/$target <file>)"
    fi
  else
    passed=$((passed + 1))
    summaries+=("$line  ok")
  fi
done

for line in "${summaries[@]}"; do echo "$line"; done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
