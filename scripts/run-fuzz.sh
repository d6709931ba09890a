#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (make fuzz) for FUZZ_SECONDS seconds
# each (default 20), one after the other, starting from the checked-in seeds
# (fuzz/corpus/<target>/) and the inputs of past findings
# (fuzz/regressions/<target>/).  A crash, a sanitizer report, an input that
# runs longer than 10 s or a process that grows past 2 GiB fails the run:
# the input is kept in BUILD/fuzz-artifacts/<target>/ and the run's log is
# printed.  New inputs the fuzzer finds go to BUILD/fuzz-corpus/<target>/,
# never into the source tree.
#   scripts/run-fuzz.sh BUILD [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/run-fuzz.sh BUILD [TARGET...]}
shift
seconds=${FUZZ_SECONDS:-20}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    name=$(basename "$exe")
    name=${name#fuzz_}
    [ "$name" = make_seeds ] || targets+=("$name")
  done
fi

failed=()
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  dirs=("$corpus" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
  start=$SECONDS
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $t: ok, ${runs:-?} inputs in $((SECONDS - start)) s"
  else
    echo "fuzz $t: FAILED after $((SECONDS - start)) s (log $log, input in $artifacts/)"
    tail -n 60 "$log"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds} s without a finding"
