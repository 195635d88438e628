#!/usr/bin/env bash
# Times quillon.diff on made-up .psi runs: EVENTS events (default 50000) in RUNS runs per group
# (default 3), on one thread and on THREADS (default 8), and prints the wall time, the time per
# event, the peak resident memory and the calls. Kept in DIR (default /tmp/quillon-bench-diff).
#
#   bench/diff_bench.sh [EVENTS] [RUNS] [THREADS] [DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
events="${1:-50000}"
runs="${2:-3}"
threads="${3:-8}"
dir="${4:-/tmp/quillon-bench-diff}"
bin="${QUILLON_BIN:-$here/build}/quillon.diff"
[ -x "$bin" ] || { echo "diff_bench.sh: $bin is not built (make)" >&2; exit 1; }
mkdir -p "$dir"
stamp="$dir/made-$events-$runs-recorded"
if [ ! -f "$stamp" ]; then
    # Events whose ratio is drawn on the logit scale, a fifth of them changing in group b; junction
    # reads from a few to thousands; replicates 0.2 apart on the logit scale.
    python3 - "$dir" "$events" "$runs" <<'EOF'
import math, random, sys
out, n, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
header = ("name\tpsi\tpsi_low\tpsi_high\tlong_reads\tlong_positions\tshort_reads\tshort_positions\tdispersion\t"
          "j12\tj23\tj13\tj12_positions\tj23_positions\tj13_positions\tevidence\n")
events = []
for i in range(n):
    x = rng.gauss(0, 1.5)
    d = rng.choice((-2, -1, 1, 2)) if rng.random() < 0.2 else 0
    events.append((x, d, math.exp(rng.gauss(3.5, 1.5))))
for g in "ab":
    for r in range(runs):
        lines = [header]
        for i, (x, d, depth) in enumerate(events):
            p = 1 / (1 + math.exp(-(x + (d if g == "b" else 0) + rng.gauss(0, 0.2))))
            total = int(depth * rng.uniform(0.7, 1.3))
            nl = int(round(total * p))
            ns = total - nl
            if total == 0:
                lines.append("E%06d\tNA\tNA\tNA\t0\t68.000\t0\t68.000\t0.01\t0\t0\t0\t68.000\t68.000\t68.000\tnone\n" % i)
            else:
                lines.append("E%06d\t%.6f\t0\t1\t%d\t68.000\t%d\t68.000\t0.01\t%d\t%d\t%d\t68.000\t68.000\t68.000\tj12:j13\n"
                             % (i, nl / total, nl, ns, nl, nl, ns))
        text = "".join(lines)
        with open("%s/%s%d.psi" % (out, g, r + 1), "w") as f:
            f.write(text)
        # The record quillon.estimate writes last: quillon.diff reads only runs that finished.
        with open("%s/%s%d.run" % (out, g, r + 1), "w") as f:
            f.write("#quillon.estimate run\nformat\t1\ndatabase\tmade-up-%d\nevents\t%d\nprior\tno\npsi\tyes\n"
                    "ratio_bytes\t0\nnums_bytes\t0\npsi_bytes\t%d\nfinished\tyes\n" % (n, n, len(text.encode())))
EOF
    touch "$stamp"
fi
a=() b=()
for r in $(seq 1 "$runs"); do a+=("$dir/a$r"); b+=("$dir/b$r"); done
bytes=$(cat "${a[@]/%/.psi}" "${b[@]/%/.psi}" | wc -c)
echo "quillon.diff: $events events, $runs + $runs runs ($((bytes / 1000000)) MB of .psi files)"
for t in 1 "$threads"; do
    /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$bin" -t "$t" -o "$dir/out$t" --a "${a[@]}" --b "${b[@]}" 2> "$dir/err$t.txt"
    read -r wall kb < "$dir/time.txt"
    printf '  -t %-3s wall %6.1f s   %6.3f ms per event   peak resident %5d MB   %s\n' "$t" "$wall" \
        "$(python3 -c "print($wall * 1000 / $events)")" $((kb / 1024)) "$(grep -o '[0-9]* changes called' "$dir/err$t.txt")"
done
cmp -s "$dir/out1.diff.tsv" "$dir/out$threads.diff.tsv" && echo "  the same table on 1 and $threads threads"
