#!/usr/bin/env bash
# The driver's tests under low resources: every pool and IRP allocation fails with a seeded
# probability (YOXSIM_LOWRES). Each rate runs every driver test over several seeds. A seed is
# clean when it passes or ends with a clean error: a failed expectation while the verifier found
# the run sound (every request completed once, nothing left at the end). Hangs, leaks, other
# verifier reports and crashes are not; the run fails on any of them and names the seed.
#
#   scripts/lowres.sh [build dir]
#   LOWRES_RATES="2 10" (per mille)  LOWRES_SEEDS=10  LOWRES_SETTING=",sites=pool+irp+thread"
#   LOWRES_JOBS=4  LOWRES_SUITES="driver_pnp driver_read ..."
set -uo pipefail

build=${1:-build}
rates=${LOWRES_RATES:-"2 10"}
seeds=${LOWRES_SEEDS:-10}
extra=${LOWRES_SETTING:-}
jobs=${LOWRES_JOBS:-4}
suites=${LOWRES_SUITES:-"driver_pnp driver_read driver_serial driver_spine driver_usb driver_write"}
shards=4

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

status=0
for rate in $rates; do
    log="$out/outcomes-$rate"
    : >"$log"
    for suite in $suites; do
        exe="$build/tests/test_$suite"
        [[ -x $exe ]] || { echo "lowres: $exe missing (build first)" >&2; exit 2; }
        for ((shard = 0; shard < shards; shard++)); do
            echo "$suite $shard"
        done
    done | xargs -P "$jobs" -L 1 bash -c '
        suite=$0 shard=$1
        GTEST_TOTAL_SHARDS='"$shards"' GTEST_SHARD_INDEX=$shard \
        YOXSIM_LOWRES="'"$rate$extra"'" YOXSIM_SEEDS='"$seeds"' YOXSIM_LOWRES_LOG="'"$log"'" \
            timeout 1800 "'"$build"'/tests/test_$suite" --gtest_brief=1 \
            >"'"$out"'/run-'"$rate"'-$suite-$shard" 2>&1
        echo "$?" >"'"$out"'/rc-'"$rate"'-$suite-$shard"'

    echo "low resources at $rate per mille$extra, seeds 1-$seeds:"
    awk -F'\t' '{count[$4]++; cases[$1]=1; total++}
        END {
            n = 0; for (c in cases) n++
            printf "  %d test cases, %d seed runs:", n, total
            split("pass clean-error hang leak violation crash failure", order, " ")
            for (i = 1; i <= 7; i++) printf " %s %d", order[i], count[order[i]] + 0
            printf "\n"
        }' "$log"
    bad=$(awk -F'\t' '$4 != "pass" && $4 != "clean-error"' "$log")
    if [[ -n $bad ]]; then
        status=1
        echo "  not clean (YOXSIM_LOWRES=$rate$extra YOXSIM_SEED=<n> --gtest_filter=<case> reproduces):"
        printf '%s\n' "$bad" | sed 's/^/    /'
    fi
    # A case that failed outside its seeds (or an executable that died) is not in the log.
    for rc in "$out"/rc-"$rate"-*; do
        name=${rc##*/rc-"$rate"-}
        if [[ $(cat "$rc") != 0 ]] && ! grep -q "failed (" "$out/run-$rate-$name"; then
            status=1
            echo "  $name: exit status $(cat "$rc") outside any seed run:"
            grep -E "FAILED|Failure|verifier|Sanitizer|Segmentation" "$out/run-$rate-$name" |
                head -5 | sed 's/^/    /'
        fi
    done
done
exit $status
