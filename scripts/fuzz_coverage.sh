#!/usr/bin/env bash
# Replays each fuzz target's inputs with the coverage build and prints the line coverage of
# driver/ they reach, per target and for all together:
#   scripts/fuzz_coverage.sh [coverage build dir] [campaign build dir, whose corpus/ is added]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}
campaign=${2:-build-fuzz}
profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
targets="descriptors traffic device_control registry"
objects=()
for t in $targets; do
  inputs=("fuzz/corpus/$t" "fuzz/regressions/$t")
  [ -d "$campaign/corpus/$t" ] && inputs+=("$campaign/corpus/$t")
  LLVM_PROFILE_FILE="$profiles/$t.profraw" "$build/fuzz/replay_$t" "${inputs[@]}" 2>/dev/null |
    tail -1
  llvm-profdata merge -sparse "$profiles/$t.profraw" -o "$profiles/$t.profdata"
  objects+=(-object "$build/fuzz/replay_$t")
done
llvm-profdata merge -sparse "$profiles"/*.profdata -o "$profiles/all.profdata"

# The TOTAL row of llvm-cov's report: lines are its 8th (count), 9th (missed), 10th (cover).
line_coverage() {
  llvm-cov report "$@" "$(pwd)/driver" 2>/dev/null |
    awk '/^TOTAL/ { printf "%s of %d lines\n", $10, $8 }'
}
echo "driver/ line coverage by the fuzz inputs (clang source-based coverage):"
for t in $targets; do
  printf '  %-16s %s\n' "$t" "$(line_coverage "$build/fuzz/replay_$t" -instr-profile="$profiles/$t.profdata")"
done
first=${objects[1]}
printf '  %-16s %s\n' "all" "$(line_coverage "$first" "${objects[@]:2}" -instr-profile="$profiles/all.profdata")"
