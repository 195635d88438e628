#!/usr/bin/env python3
"""The transcript estimate end to end: reads drawn from the example genes, Debian's HISAT2 with
the annotation's splice sites, build/tx_estimate on its alignments.

Checks that the estimate lands near the simulated ratio (the molecule share of the event's
long-form transcripts among its long- and short-form ones) on well-covered events and that 80%
or more of their 95% intervals hold it, that every
event with an informative pair has an estimate, and that the same records with the read names
in another order give the same bytes.

  tx_road.py --bin BUILD --source SOURCE --work DIR      (status 77: a tool is missing)
"""

import argparse
import os
import shutil
import subprocess
import sys


from hisat2_checks import hisat2_index, missing_tool, run, shuffle_names


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    if missing_tool(("hisat2", "hisat2-build", "hisat2_extract_splice_sites.py")):
        return 77
    w = a.work
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    pj = lambda name: os.path.join(w, name)
    fa, gtf = os.path.join(a.source, "example/genes.fa"), os.path.join(a.source, "example/genes.gtf")
    run([sys.executable, os.path.join(a.source, "example/simulate_rnaseq.py"), "reads", "--genome", fa, "--gtf", gtf,
         "-n", "40000", "--expression", "lognormal", "--seed", "3", "-1", pj("r1.fq"), "-2", pj("r2.fq"),
         "--transcripts", pj("transcripts.tsv")])
    run([os.path.join(a.bin, "quillon.events"), "-o", pj("db"), gtf])
    index, sites = hisat2_index(fa, gtf, w)
    run(["hisat2", "-k", "20", "--known-splicesite-infile", sites, "-x", index,
         "-1", pj("r1.fq"), "-2", pj("r2.fq"), "-S", pj("a.sam")])
    tool = os.path.join(a.bin, "tx_estimate")
    first = run([tool, gtf, pj("a.sam")]).stdout

    # The same records, the read names in another order (each name's records kept together).
    shuffle_names(pj("a.sam"), pj("shuffled.sam"))
    second = run([tool, gtf, pj("shuffled.sam")]).stdout
    r = subprocess.run([tool, gtf, pj("missing.bam")], capture_output=True, text=True)
    refused = r.returncode == 1 and "tx_estimate: cannot open alignments '%s'" % pj("missing.bam") in r.stderr

    molecules = {}
    with open(pj("transcripts.tsv")) as f:
        next(f)
        for line in f:
            t = line.split("\t")
            molecules[t[0]] = float(t[3])
    truth = {}
    with open(pj("db.events.tsv")) as f:
        head = next(f).rstrip("\n").split("\t")
        for line in f:
            e = dict(zip(head, line.rstrip("\n").split("\t")))
            lm = sum(molecules.get(t, 0) for t in e["long_transcripts"].split(","))
            sm = sum(molecules.get(t, 0) for t in e["short_transcripts"].split(","))
            if lm + sm > 0:
                truth[e["name"]] = lm / (lm + sm)
    failed = []
    if not refused:
        failed.append("a missing alignment file: status %d, %r" % (r.returncode, r.stderr))
    if first != second:
        failed.append("the same records in another order give other bytes")
    errors, na_with_reads, held, n = [], 0, 0, 0
    for line in first.splitlines()[1:]:
        name, ratio, low, high, informative = line.split("\t")[:5]
        informative = float(informative)
        if ratio == "NA":
            na_with_reads += informative > 0
            continue
        if name in truth and informative >= 100:
            errors.append(abs(float(ratio) - truth[name]))
            n += 1
            held += float(low) <= truth[name] <= float(high)
    if na_with_reads:
        failed.append("%d events with informative pairs are NA" % na_with_reads)
    if not errors:
        failed.append("no event with 100 informative pairs")
    else:
        mae = sum(errors) / len(errors)
        print("%d events with 100+ informative pairs: MAE %.4f against the simulated ratios, intervals holding it %d"
              % (len(errors), mae, held))
        if mae > 0.03:
            failed.append("MAE %.4f above 0.03" % mae)
        if held < 0.8 * n:
            failed.append("the intervals hold the simulated ratio for %d of %d events, fewer than 80%%" % (held, n))
    for f in failed:
        print("FAILED: " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
