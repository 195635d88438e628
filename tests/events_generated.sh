#!/usr/bin/env bash
# quillon.events on made-up annotations of every kind of event (bench/events_gen.py, a few
# hundred genes each, three seeds), checked by events_check.py: every form lies in the
# transcripts listed for it, and the events are those a search over every pair of transcripts
# finds, with the flanks the best pair allows; once with a flank limit, once with the form
# sequences of a random genome.
#
#   events_generated.sh EVENTS CHECKER GENERATOR WORK [GENOME]
#
# With GENOME "no-genome" (a build without htslib) the form sequences are left out.
set -euo pipefail
events=$1 checker=$2 gen=$3 work=$4 genome=${5:-genome}
mkdir -p "$work"
cd "$work"
status=0
for seed in 1 2 3; do
  python3 "$gen" --genes 300 --seed "$seed" a$seed.gtf >/dev/null
  for flank in 0 100; do
    "$events" -l $flank -o a$seed.$flank a$seed.gtf
    python3 "$checker" --max-flank $flank a$seed.gtf a$seed.$flank || status=1
  done
done
[ "$genome" = no-genome ] && exit $status
python3 "$gen" --genes 40 --chroms 2 --seed 4 --genome g.fa g.gtf >/dev/null
"$events" -g g.fa -o g g.gtf
python3 "$checker" --genome g.fa g.gtf g || status=1
exit $status
