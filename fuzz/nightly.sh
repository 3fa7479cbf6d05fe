#!/usr/bin/env bash
# Long fuzzing by hand (overnight): runs every built fuzz target of the `fuzz` preset for
# SECONDS each, PARALLEL at a time, on a working corpus kept between runs, and reports every
# crash, leak or time-out it finds. The committed seeds in fuzz/corpus/<target>/ are read, never
# written, unless --merge is given: then each working corpus is minimised into its seed folder
# (review and commit the new files by hand).
#
# Usage: fuzz/nightly.sh [--merge] [SECONDS] [PARALLEL]     (defaults: 3600 s, 4 at a time)
# Environment: SECHTTP_FUZZ_BIN   folder of the built targets, as for fuzz/run.sh
#                                  (default build/fuzz/fuzz, the `fuzz` preset)
#              SECHTTP_FUZZ_WORK  working corpora and findings (default ~/.cache/sechttp-fuzz)
#              SECHTTP_FUZZ_ONLY  space-separated target names to run (default: all built)
# Build first: cmake --preset fuzz && cmake --build --preset fuzz
set -uo pipefail
cd "$(dirname "$0")/.."

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds=${1:-3600}
parallel=${2:-4}
bin=${SECHTTP_FUZZ_BIN:-build/fuzz/fuzz}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
work=${SECHTTP_FUZZ_WORK:-$HOME/.cache/sechttp-fuzz}

if [ -n "${SECHTTP_FUZZ_ONLY:-}" ]; then
  targets=""
  for name in $SECHTTP_FUZZ_ONLY; do targets="$targets $bin/$name"; done
else
  targets=$(find "$bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
fi
if [ -z "$targets" ]; then
  echo "nightly: no fuzz targets built in $bin" >&2
  exit 1
fi

# One target: fresh finds go to the working corpus; crash, leak and time-out inputs to
# $work/<name>/artifacts/. Memory is capped so a find of unbounded growth shows as a crash.
run_one() {
  local t=$1 name
  name=$(basename "$t")
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  "$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" "${seeds[@]}" \
    >"$work/$name/last.log" 2>&1
}

mkdir -p "$work"
status=0
running=0
for t in $targets; do
  if [ ! -x "$t" ]; then
    echo "nightly: $t is not built" >&2
    status=1
    continue
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

for t in $targets; do
  name=$(basename "$t")
  [ -d "$work/$name" ] || continue
  finds=$(find "$work/$name/artifacts" -type f 2>/dev/null | wc -l)
  execs=$(grep -m1 'stat::number_of_executed_units' "$work/$name/last.log" 2>/dev/null |
    awk '{print $2}')
  if [ "$finds" -gt 0 ]; then
    echo "fuzz $name: $finds finding(s) in $work/$name/artifacts (log: $work/$name/last.log)"
    status=1
  else
    echo "fuzz $name: clean for ${seconds}s (${execs:-?} runs)"
  fi
  if [ "$merge" -eq 1 ]; then
    mkdir -p "fuzz/corpus/$name"
    "$t" -merge=1 "fuzz/corpus/$name" "$work/$name/corpus" >"$work/$name/merge.log" 2>&1 ||
      echo "fuzz $name: merge failed (see $work/$name/merge.log)" >&2
  fi
done
exit $status
