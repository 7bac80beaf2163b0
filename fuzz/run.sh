#!/usr/bin/env bash
# Runs each fuzz target for a bounded time on a fresh copy of its seed corpus, then prints its
# executions, coverage and findings. Usage: fuzz/run.sh BUILD_DIR SECONDS
# Exits non-zero when any target found something; the finding's input is left in
# BUILD_DIR/fuzz-findings/<target>/ (keep it in fuzz/regressions/<target>/ once fixed).
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=$2
status=0
for target in receive framing od; do
  extra=()
  # A list message may carry 65535 payload bytes: the framing sees streams that long.
  [ "$target" = framing ] && extra=(-max_len=70000)
  # An EDS of a small device is some 10 kB: room for the seed files and a little more.
  [ "$target" = od ] && extra=(-max_len=32768)
  corpus=$build/fuzz-corpus/$target
  findings=$build/fuzz-findings/$target
  log=$build/fuzz-$target.log
  rm -rf "$corpus" "$findings"
  mkdir -p "$corpus" "$findings"
  cp fuzz/corpus/$target/* "$corpus"/
  # Inputs of past findings are read as seeds too; new units go to the copy only.
  seeds=("$corpus")
  [ -d fuzz/regressions/$target ] && seeds+=(fuzz/regressions/$target)
  command=("$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1
    -artifact_prefix="$findings/" "${extra[@]}" "${seeds[@]}")
  echo "== fuzz_$target: ${command[*]}"
  "${command[@]}" >"$log" 2>&1
  result=$?
  grep -m1 -E '^INFO: Loaded [0-9]+ modules' "$log"
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log"
  found=$(find "$findings" -type f | wc -l)
  echo "findings: $found (exit $result)"
  if [ "$result" -ne 0 ] || [ "$found" -ne 0 ]; then
    grep -E 'ERROR|fuzz_(receive|framing|od):|SUMMARY' "$log" | head -5
    find "$findings" -type f
    status=1
  fi
done
exit $status
