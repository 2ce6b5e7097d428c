#!/usr/bin/env bash
# Runs every fuzz target of a build made with -DSLP_FUZZ=ON for FUZZ_SECONDS
# each (default 300), FUZZ_JOBS at a time (default: the number of cores),
# each over a fresh copy of its seeds under <build>/fuzz-work/<target>/, so
# that the seeds in the repository never change. Prints per target the
# executions and executions per second; fails when any target finds a crash,
# a leak or a time-out (the input is left in the target's artifacts/).
#   fuzz/run.sh [build-dir] [target ...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build-fuzz}" && pwd)"
shift || true
seconds="${FUZZ_SECONDS:-300}"
jobs="${FUZZ_JOBS:-$(nproc)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

run_one() {
  local name="$1" work="$build/fuzz-work/$1"
  rm -rf "$work/corpus" "$work/artifacts" && mkdir -p "$work/corpus" "$work/artifacts"
  cp "$here/corpus/$name"/* "$work/corpus/"
  local status=0
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 ||
    status=$?
  echo "$status" >"$work/status"
}

for name in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "no fuzz target $build/fuzz/fuzz_$name" >&2; exit 2; }
done

echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$build/fuzz-work/$name/status"
  run_one "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
  status=$(cat "$build/fuzz-work/$name/status" 2>/dev/null || echo 1)
  log="$build/fuzz-work/$name/log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    printf '%-16s %12s runs %8s exec/s  ok\n' "$name" "${runs:-?}" "${speed:-?}"
  else
    failed=1
    printf '%-16s %12s runs %8s exec/s  FAILED (exit %d), see %s\n' "$name" "${runs:-?}" \
      "${speed:-?}" "$status" "$log"
    grep -m1 -E '^==[0-9]+==ERROR|SUMMARY|runtime error|property failed|Test unit written' "$log" || true
  fi
done
exit $failed
