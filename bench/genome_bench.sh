#!/usr/bin/env bash
# quillon.sam2map --db on a coordinate-sorted BAM of genome alignments, beside samtools view:
# the example's annotation and genome, PAIRS simulated read pairs aligned by HISAT2 with the
# annotation's splice sites and sorted by position (samtools sort). Prints, for one thread each,
# the seconds (wall, user + system) and peak memory (maximum resident set) of
#   samtools view -o /dev/null          htslib reading and formatting every record
#   quillon.sam2map --db                reading, projecting and writing the mapping files
#   quillon.sam2map --db --strand fr    the same without the first look of --strand auto, the
#                                       mapping files to /dev/null as samtools writes its output
#   quillon.sam2map --db --fzm          the same with the fragment sizes
#   quillon.sam2map --db --gtf          the same with the transcript estimate (PREFIX.tx)
# the same on the name-grouped BAM (HISAT2's own order), and the pairs that waited for their
# mates at most.
#
#   bench/genome_bench.sh [BUILD] [PAIRS]
#
# Defaults: build, 1000000 pairs. The files go to a temporary folder that is removed at the end.
set -euo pipefail

build=$(readlink -f "${1:-build}")
pairs=${2:-1000000}
source=$(readlink -f "$(dirname "$0")/..")
for tool in samtools hisat2 hisat2-build /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed"; exit 1; }
done
[ -x "$build/quillon.sam2map" ] || { echo "no binary $build/quillon.sam2map (build it with make)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/quillon.events" -o db "$source/example/genes.gtf" >/dev/null
python3 "$source/example/simulate_rnaseq.py" reads --genome "$source/example/genes.fa" --gtf "$source/example/genes.gtf" \
  -n "$pairs" --seed 11 -t 4 -1 r1.fq -2 r2.fq --transcripts t.tsv
awk -F'\t' '$3 == "exon" { match($9, /transcript_id "[^"]+"/); print substr($9, RSTART + 15, RLENGTH - 16) "\t" $1 "\t" $4 "\t" $5 "\t" $7 }' \
  "$source/example/genes.gtf" | sort -k1,1 -k3,3n |
  awk -F'\t' '$1 == t { print $2 "\t" e - 1 "\t" $3 - 1 "\t" $5 } { t = $1; e = $4 }' | sort -u >splice_sites.txt
hisat2-build -q "$source/example/genes.fa" genome
hisat2 -p 4 --known-splicesite-infile splice_sites.txt -x genome -1 r1.fq -2 r2.fq 2>/dev/null |
  samtools view -b -o grouped.bam
samtools sort -@ 4 -o sorted.bam grouped.bam 2>/dev/null
samtools index sorted.bam
rm r1.fq r2.fq
records=$(samtools view -c sorted.bam)
echo "input: $(du -h sorted.bam | cut -f1) BAM sorted by position, $pairs pairs, $records records"

# Runs the command five times, in turn with the others of its group, and prints its figures: the
# least wall and CPU seconds (the machine's other work only ever adds to them), records per CPU
# second, peak memory.
runs=5
measure_all() {
  local i k
  : >times.txt
  for i in $(seq $runs); do
    for k in "${!labels[@]}"; do
      /usr/bin/time -f "$k %e %U %S %M" -a -o times.txt bash -c "${commands[$k]}" 2>err.txt >/dev/null
    done
  done
  for k in "${!labels[@]}"; do
    awk -v k="$k" -v l="${labels[$k]}" -v n="$records" '$1 == k { c = $3 + $4; if (!s || c < cpu) cpu = c; if (!s || $2 < wall) wall = $2; if ($5 > m) m = $5; s = 1 }
      END { printf "%-48s %6.2f s wall, %6.2f s CPU, %5.2f million records per CPU second, %6.1f MB peak\n", l, wall, cpu, n / cpu / 1e6, m / 1024 }' times.txt
  done
}

q=$build/quillon.sam2map
labels=("samtools view -o /dev/null" "quillon.sam2map --db" "quillon.sam2map --db --strand fr, to /dev/null"
        "quillon.sam2map --db --fzm" "quillon.sam2map --db --gtf" "quillon.sam2map --db -t 4")
commands=("samtools view -o /dev/null sorted.bam" "$q --db db.bed -o out sorted.bam"
          "$q --db db.bed --strand fr -1 /dev/null -2 /dev/stdout sorted.bam" "$q --db db.bed --fzm out.fzm -o out sorted.bam"
          "$q --db db.bed --gtf $source/example/genes.gtf -o out sorted.bam" "$q --db db.bed -t 4 -o out sorted.bam")
echo "sorted by position, the least of $runs runs:"
measure_all
"$q" --db db.bed -o out sorted.bam 2>&1 | grep waited
labels=("samtools view -o /dev/null" "quillon.sam2map --db" "quillon.sam2map --db --strand fr, to /dev/null"
        "quillon.sam2map --db --gtf")
commands=("samtools view -o /dev/null grouped.bam" "$q --db db.bed -o out grouped.bam"
          "$q --db db.bed --strand fr -1 /dev/null -2 /dev/stdout grouped.bam"
          "$q --db db.bed --gtf $source/example/genes.gtf -o out grouped.bam")
echo "grouped by read (HISAT2's order):"
measure_all
