#!/usr/bin/env bash
# Speed and memory of quillon.events on one core, on a made-up annotation of GENCODE's size
# (bench/events_gen.py: about 62,000 genes, 250,000 transcripts, 1.6 million exon lines), read
# plain and gzip-compressed. Prints the figures; nothing passes or fails on a time.
#
#   bench/events_bench.sh [EVENTS] [DIR]
#
# Defaults: build/quillon.events, /tmp/quillon-bench-events (the annotation is made once, about
# 1.1 GB plain and 50 MB compressed, and kept for later runs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
events=$(readlink -f "${1:-build/quillon.events}")
dir=${2:-/tmp/quillon-bench-events}
[ -x "$events" ] || { echo "no binary $events (build it with make)"; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed: apt-get install time"; exit 1; }
mkdir -p "$dir"
cd "$dir"
stamp=$(sha1sum "$here/events_gen.py" | cut -c1-12)
if [ ! -f gencode-like.gtf.gz ] || [ "$(cat gencode-like.stamp 2>/dev/null)" != "$stamp" ]; then
  echo "making the annotation (about 20 s)"
  python3 "$here/events_gen.py" gencode-like.gtf
  gzip -1 -c gencode-like.gtf >gencode-like.gtf.gz
  echo "$stamp" >gencode-like.stamp
fi
echo "annotation: $(grep -vc '^#' gencode-like.gtf) lines, $(awk -F'\t' '$3 == "exon"' gencode-like.gtf | wc -l) exon lines," \
     "$(awk -F'\t' '$3 == "transcript"' gencode-like.gtf | wc -l) transcripts," \
     "$(du -m gencode-like.gtf | cut -f1) MB plain, $(du -m gencode-like.gtf.gz | cut -f1) MB gzip"
cat gencode-like.gtf >/dev/null  # into the page cache, as the run after it finds it

for input in gencode-like.gtf gencode-like.gtf.gz; do
  for run in 1 2 3; do
    /usr/bin/time -f "%e %U %S %M" -o time.txt "$events" -o out "$input" >summary.txt
    read -r wall user sys rss <time.txt
    mb=$(du -m gencode-like.gtf | cut -f1)
    awk -v file="$input" -v r="$run" -v w="$wall" -v u="$user" -v s="$sys" -v k="$rss" -v mb="$mb" 'BEGIN {
      printf "%-22s run %d: %6.2f s wall, %6.2f s CPU, %5.0f MB peak resident, %4.0f MB/s of text\n",
             file, r, w, u + s, k / 1024, mb / w }'
  done
done
echo "result: $(cat summary.txt); database $(du -m out.bed | cut -f1) MB, table $(du -m out.events.tsv | cut -f1) MB"

# The form sequences (-g): a tenth of the genes, on a random genome that holds them (about
# 570 MB); the genome has no index, so each run builds one, as a first run on a genome does.
if [ ! -f tenth.fa ] || [ "$(cat tenth.stamp 2>/dev/null)" != "$stamp" ]; then
  echo "making a tenth of the annotation and its genome (about 10 s)"
  python3 "$here/events_gen.py" --genes 6200 --genome tenth.fa tenth.gtf >/dev/null
  echo "$stamp" >tenth.stamp
fi
cat tenth.fa >/dev/null
for run in 1 2 3; do
  /usr/bin/time -f "%e %U %S %M" -o time.txt "$events" -g tenth.fa -o tenth tenth.gtf >summary.txt
  read -r wall user sys rss <time.txt
  awk -v r="$run" -v w="$wall" -v u="$user" -v s="$sys" -v k="$rss" -v g="$(du -m tenth.fa | cut -f1)" 'BEGIN {
    printf "-g, %d MB genome   run %d: %6.2f s wall, %6.2f s CPU, %5.0f MB peak resident\n", g, r, w, u + s, k / 1024 }'
done
echo "result: $(cat summary.txt); form sequences $(du -m tenth.forms.fa | cut -f1) MB"
