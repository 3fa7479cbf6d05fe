#!/usr/bin/env bash
# Runs one built fuzz target on its seed corpus for a bounded time; builds nothing.
# Usage: fuzz/run.sh TARGET SECONDS
#   TARGET   a fuzz target name (fuzz_set_cookie, fuzz_header_block, fuzz_http_date, ...)
#   SECONDS  how long to run (libFuzzer's -max_total_time)
# The binary is taken from $SECHTTP_FUZZ_BIN (default build/fuzz/fuzz, the `fuzz` preset).
# Inputs found during the run go to a scratch corpus, not into the repository; a crash leaves
# its input in the binary folder and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: fuzz/run.sh TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
bin=${SECHTTP_FUZZ_BIN:-build/fuzz/fuzz}
exe=$bin/$target
if [ ! -x "$exe" ]; then
  echo "run.sh: $exe is not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 2
fi
seeds=fuzz/corpus/$target
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dirs=("$scratch")
[ -d "$seeds" ] && dirs+=("$seeds")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$bin/$target-" "${dirs[@]}"
