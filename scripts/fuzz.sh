#!/usr/bin/env bash
# Runs every fuzz target with libFuzzer, in parallel, each pinned to one processor:
#   scripts/fuzz.sh [--seconds N | --runs N] [--targets "a b"] [--cpus "0 1 2 3"] [--build DIR]
# New inputs go to <build>/corpus/<target>, findings to <build>/findings/<target> (build-fuzz); the
# seed corpus in the tree is read, never written. Fork mode keeps a run going past a finding,
# so that a long campaign collects them all; the exit status is 1 when any was found.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
seconds=180
runs=""
targets="descriptors traffic device_control registry"
cpus=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --targets) targets=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$cpus" ]; then
  mapfile -t allowed < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
  cpus="${allowed[*]}"
fi
read -r -a cpu_list <<< "$cpus"

pids=()
i=0
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  cpu=${cpu_list[$((i % ${#cpu_list[@]}))]}
  i=$((i + 1))
  if [ -n "$runs" ]; then
    # A fixed number of executions in one process: a finding ends it with the input kept.
    limit=(-runs="$runs")
  else
    limit=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds")
  fi
  log="$build/findings/$t.log"
  taskset -c "$cpu" "$build/fuzz/fuzz_$t" "${limit[@]}" -detect_leaks=0 -timeout=60 \
    -print_final_stats=1 -dict=fuzz/yoxser.dict -artifact_prefix="$build/findings/$t/" \
    "$build/corpus/$t" "fuzz/corpus/$t" > "$log" 2>&1 &
  pids+=($!)
  echo "fuzz_$t on processor $cpu, log $log"
done
status=0
for p in "${pids[@]}"; do
  wait "$p" || status=1
done
for t in $targets; do
  found=$(find "$build/findings/$t" -type f | wc -l)
  echo "$t: $(grep -E 'stat::number_of_executed_units|#[0-9]+.*(DONE|exec/s)' "$build/findings/$t.log" | tail -1) findings: $found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
