#!/usr/bin/env bash
# Speed of quillon.sam2map on one core: a synthetic BAM of paired-end alignments against form
# sequences, converted once by samtools (how fast htslib alone reads it) and once by
# quillon.sam2map (plain, with -z and with --fzm); prints records per second of each, and the
# peak memory of the --fzm run.
#
#   bench/sam2map_bench.sh [SAM2MAP] [PAIRS] [HITS_PER_END]
#
# Defaults: build/quillon.sam2map, 500000 pairs, 3 hits per end (3 million records). The files
# go to a temporary folder that is removed at the end.
set -euo pipefail

sam2map=$(readlink -f "${1:-build/quillon.sam2map}")
pairs=${2:-500000}
hits=${3:-3}
[ -x "$sam2map" ] || { echo "no binary $sam2map (build it with make)"; exit 1; }
command -v samtools >/dev/null || { echo "samtools is needed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 1000 events, two forms each; every end has its primary alignment and hits-1 secondary ones,
# on both forms of its event, as bowtie2 -k writes them: the records of a pair together.
awk -v pairs="$pairs" -v hits="$hits" 'BEGIN {
  srand(7)
  printf "@HD\tVN:1.6\tSO:unsorted\tGO:query\n"
  for (e = 1; e <= 1000; ++e) printf "@SQ\tSN:CA_%04d[L](+)\tLN:900\n@SQ\tSN:CA_%04d[S](+)\tLN:700\n", e, e
  for (i = 0; i < 4096; ++i) pool = pool substr("ACGT", int(rand() * 4) + 1, 1)
  qual = sprintf("%75s", ""); gsub(/ /, "I", qual)
  for (p = 1; p <= pairs; ++p) {
    e = int(rand() * 1000) + 1
    a = int(rand() * 400) + 1; b = a + 150
    s1 = substr(pool, int(rand() * 4000) + 1, 75); s2 = substr(pool, int(rand() * 4000) + 1, 75)
    for (h = 0; h < hits; ++h) {
      form = h % 2 ? "S" : "L"
      sec = h ? 256 : 0
      nm = int(rand() * 3)
      printf "r%d\t%d\tCA_%04d[%s](+)\t%d\t60\t75M\t=\t%d\t225\t%s\t%s\tNM:i:%d\tAS:i:-%d\n", p, 99 + sec, e, form, a + h, b + h, s1, qual, nm, 6 * nm
      printf "r%d\t%d\tCA_%04d[%s](+)\t%d\t60\t75M\t=\t%d\t-225\t%s\t%s\tNM:i:%d\tAS:i:-%d\n", p, 147 + sec, e, form, b + h, a + h, s2, qual, nm, 6 * nm
    }
  }
}' >bench.sam
samtools view -b -@ 4 -o bench.bam bench.sam
rm bench.sam
records=$((2 * hits * pairs))
echo "input: $(du -h bench.bam | cut -f1) BAM, $pairs pairs, $records records"

now() { date +%s.%N; }
rate() { awk -v n="$records" -v t="$1" 'BEGIN { printf "%.2f s, %.2f million records/s\n", t, n / t / 1e6 }'; }

t0=$(now)
samtools view -c bench.bam >/dev/null
t1=$(now)
echo "samtools view -c (htslib reading alone): $(rate "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")"

for run in 1 2 3; do
  t0=$(now)
  "$sam2map" -o out bench.bam
  t1=$(now)
  echo "quillon.sam2map, run $run: $(rate "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")"
done
echo "mapping files: $(du -ch out_1.txt out_2.txt | tail -1 | cut -f1)"
t0=$(now)
"$sam2map" -z -o outz bench.bam
t1=$(now)
echo "quillon.sam2map -z (compressed output, one core): $(rate "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")"
# The fragment sizes count each distinct set of places once: their memory is printed too.
timed=()
[ -x /usr/bin/time ] && timed=(/usr/bin/time -f %M -o fzm.mem)
t0=$(now)
"${timed[@]}" "$sam2map" --fzm out.fzm -o outf bench.bam 2>/dev/null
t1=$(now)
memory=""
[ -s fzm.mem ] && memory=", peak memory $(($(tail -1 fzm.mem) / 1024)) MB"
echo "quillon.sam2map --fzm (fragment sizes of the $pairs pairs as well): $(rate "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")$memory"
