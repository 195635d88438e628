#!/usr/bin/env bash
# quillon.events on real annotations that Debian packages ship: the small RefSeq GTF and the
# Ensembl chr22 GTF of r-bioc-ballgown, and the GFF3 and GTF files of r-bioc-genomicfeatures.
# The packages are fetched with apt-get download and unpacked with dpkg -x into the work folder
# (once; later runs reuse them). Each annotation is checked by events_check.py (every form lies
# in the transcripts listed for it, names unique, events as a search over transcript pairs
# finds them), with and without a flank limit, and quillon.estimate must read each database.
#
#   events_real.sh EVENTS ESTIMATE CHECKER WORK
#
# Exit status 0 when every check passes, 1 when one fails, 77 when apt-get is missing or the
# package servers cannot be reached.
set -euo pipefail
events=$1 estimate=$2 checker=$3 work=$4
mkdir -p "$work/debs" "$work/out"
cd "$work"

packages=(r-bioc-ballgown r-bioc-genomicfeatures)
if [ ! -f debs/unpacked ]; then
  command -v apt-get >/dev/null && command -v dpkg >/dev/null || { echo "no apt-get or dpkg here"; exit 77; }
  rm -rf debs root && mkdir -p debs root
  if ! (cd debs && apt-get download "${packages[@]}") >apt.log 2>&1; then
    cat apt.log
    if grep -qiE 'resolv|connect|network|Failed to fetch|Temporary failure' apt.log; then
      echo "the package servers cannot be reached"
      exit 77
    fi
    exit 1
  fi
  for deb in debs/*.deb; do dpkg -x "$deb" root; done
  touch debs/unpacked
fi

lib=root/usr/lib/R/site-library
annotations=(
  "$lib/ballgown/extdata/hg19_genes_small.gtf.gz"
  "$lib/ballgown/extdata/annot.gtf.gz"
  "$lib/GenomicFeatures/extdata/GFF3_files/a.gff3"
  "$lib/GenomicFeatures/extdata/GFF3_files/TheCanonicalGene_v1.gff3"
  "$lib/GenomicFeatures/extdata/GFF3_files/dmel-1000-r5.11.filtered.gff"
  "$lib/GenomicFeatures/extdata/GFF3_files/NC_011025.gff"
  "$lib/GenomicFeatures/extdata/GTF_files/Aedes_aegypti.partial.gtf"
)
printf '#fragment length probability\n0\n1\n' >out/fzm.txt
: >out/none_1.txt
: >out/none_2.txt
status=0
total=0
for ann in "${annotations[@]}"; do
  name=$(basename "$ann")
  for flank in 0 60; do
    prefix=out/$name.$flank
    echo "== $name, flank limit $flank"
    if ! "$events" -l "$flank" -o "$prefix" "$ann"; then status=1; continue; fi
    python3 "$checker" --max-flank "$flank" "$ann" "$prefix" || status=1
    n=$(($(wc -l <"$prefix.events.tsv") - 1))
    total=$((total + n))
    [ "$n" -gt 0 ] || continue  # an empty database is not one quillon.estimate takes
    "$estimate" -d "$prefix.bed" -f out/fzm.txt -1 out/none_1.txt -2 out/none_2.txt -o "$prefix.est" >/dev/null 2>"$prefix.est.err" || { cat "$prefix.est.err"; status=1; }
    if [ "$(wc -l <"$prefix.est.ratio")" -ne "$n" ]; then
      echo "quillon.estimate read $(wc -l <"$prefix.est.ratio") events of $n"
      status=1
    fi
  done
done
# The RefSeq and Ensembl files hold hundreds of events of every type; an empty result would
# pass every check above.
for ann in hg19_genes_small.gtf.gz annot.gtf.gz; do
  for t in CA AD AA IR; do
    if [ "$(cut -f2 "out/$ann.0.events.tsv" | grep -c "^$t$")" -lt 10 ]; then
      echo "$ann: fewer than 10 $t events"
      status=1
    fi
  done
done
echo "$total events checked"
exit $status
