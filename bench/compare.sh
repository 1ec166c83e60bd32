#!/usr/bin/env bash
# Runs two builds of one C++ benchmark alternately (before, after, before, after, ...) with the
# same arguments, so both see the same load on a shared machine, and prints for every "result"
# line the median over the runs of each build and the speed-up, before / after (every result is
# a cost, so above 1 means the after build is faster). It also tells whether the "check" lines
# (fingerprints of the workload: state hashes, counts) agree across all runs: equal simulated
# numbers give equal hashes. A build whose workload differs from the one pinned in its source
# ends the comparison with its WORKLOAD CHANGED message.
#
# Run (from the repository root; QV_COMPARE_RUNS runs of each build, 3 by default):
#   bench/compare.sh BEFORE_BIN AFTER_BIN [arguments for both]
# e.g. bench/compare.sh /work/bench-base/qv_bench_trading_day build/bench/qv_bench_trading_day --names 108,500
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 BEFORE_BIN AFTER_BIN [arguments for both]" >&2
    exit 2
fi
before=$1
after=$2
shift 2
runs=${QV_COMPARE_RUNS:-3}
for bin in "$before" "$after"; do
    [[ -x $bin ]] || { echo "not an executable: $bin" >&2; exit 2; }
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((k = 1; k <= runs; k++)); do
    for side in before after; do
        bin=$before
        [[ $side == after ]] && bin=$after
        echo "run $k of $runs: $side" >&2
        "$bin" "$@" > "$out/$side.$k"
    done
done

python3 - "$out" "$runs" <<'EOF'
import statistics
import sys

folder, runs = sys.argv[1], int(sys.argv[2])
results = {"before": {}, "after": {}}
checks = {}
order = []
for side in ("before", "after"):
    for k in range(1, runs + 1):
        with open(f"{folder}/{side}.{k}") as f:
            for line in f:
                words = line.split()
                if len(words) != 3:
                    continue
                kind, name, value = words
                if kind == "result":
                    if name not in order:
                        order.append(name)
                    results[side].setdefault(name, []).append(float(value))
                elif kind == "check":
                    checks.setdefault(name, set()).add(value)

print(f"{'result':40} {'before':>12} {'after':>12} {'before/after':>13}   (medians of {runs} runs)")
for name in order:
    b = statistics.median(results["before"].get(name, [float("nan")]))
    a = statistics.median(results["after"].get(name, [float("nan")]))
    ratio = f"{b / a:13.3f}" if a != 0 else f"{'-':>13}"
    print(f"{name:40} {b:12.4f} {a:12.4f} {ratio}")
for name, values in checks.items():
    verdict = "same in every run" if len(values) == 1 else f"DIFFERS ({len(values)} values)"
    print(f"check {name}: {verdict}")
EOF
