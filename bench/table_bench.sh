#!/usr/bin/env bash
# Speed and memory of quillon.table on a large study: SAMPLES runs of EVENTS events each (the
# ratio and counts files that quillon.estimate writes), merged with 1 and with 4 threads; prints
# the wall time, the peak resident memory and the size of the table.
#
#   bench/table_bench.sh [TABLE] [SAMPLES] [EVENTS]
#
# Defaults: build/quillon.table, 100 samples, 50000 events. The files go to a temporary folder
# that is removed at the end.
set -euo pipefail

table=$(readlink -f "${1:-build/quillon.table}")
samples=${2:-100}
events=${3:-50000}
[ -x "$table" ] || { echo "no binary $table (build it with make)"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (apt-get install time)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# One run made once and copied, each copy with its own ratios, so that every sample is read
# and converted in full.
awk -v n="$events" 'BEGIN {
  srand(3)
  for (e = 1; e <= n; ++e) {
    name = sprintf("CA_G%06d_%d", e, e % 3 + 1)
    printf "%s\t%.4f\t%.4f\tchr1\t%d,%d\t%d,%d\t%d,%d\t+\t%d\t%d\t%d\t1.0000\t2.0000\t3.0000\t4.0000\t100\t50\t100\n",
      name, rand(), rand(), e * 1000, e * 1000 + 100, e * 1000 + 300, e * 1000 + 350, e * 1000 + 600, e * 1000 + 700,
      int(rand() * 50), int(rand() * 50), int(rand() * 50) > "run.ratio"
    printf "%s\tchr1\t%d,%d\t%d,%d\t%d,%d\t+\t%d\t%d\t%d\t%d\t%d\t%d\n", name, e * 1000, e * 1000 + 100,
      e * 1000 + 300, e * 1000 + 350, e * 1000 + 600, e * 1000 + 700,
      int(rand() * 200), int(rand() * 100), int(rand() * 200), int(rand() * 50), int(rand() * 50), int(rand() * 50) > "run.nums"
  }
}'
words=()
for ((s = 1; s <= samples; ++s)); do
  cp run.ratio "s$s.ratio"
  cp run.nums "s$s.nums"
  words+=("s$s=s$s")
done
echo "input: $samples samples of $events events, $(du -sh . | cut -f1) of ratio and counts files"

for threads in 1 4; do
  /usr/bin/time -f "%e %M" -o time.txt "$table" -t "$threads" -o table.tsv "${words[@]}"
  read -r wall kb <time.txt
  echo "threads $threads: $wall s, peak resident $((kb / 1024)) MB, table $(du -h table.tsv | cut -f1) ($(wc -l <table.tsv) lines)"
done
