#!/usr/bin/env bash
# Runs every built fuzz target of the `fuzz` preset for SECONDS each, in parallel, and fails when
# any target finds a crash. Usage: fuzz/run-all.sh [SECONDS]   (default 60)
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=${SECHTTP_FUZZ_BIN:-build/fuzz/fuzz}
targets=$(find "$bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
if [ -z "$targets" ]; then
  echo "run-all: no fuzz targets built in $bin" >&2
  exit 1
fi
pids=()
names=()
for t in $targets; do
  name=$(basename "$t")
  bash fuzz/run.sh "$name" "$seconds" >"$bin/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: clean for ${seconds}s"
  else
    echo "fuzz ${names[$i]}: FAILED; log follows" >&2
    tail -n 60 "$bin/${names[$i]}.log" >&2
    status=1
  fi
done
exit $status
