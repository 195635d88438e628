#!/usr/bin/env python3
"""The .psi estimate on a simulated road whose genes have transcripts that add reads to events.

The example annotation (example/genes.gtf and genes.fa) has genes with a third transcript that
starts at another first exon and runs into a cassette exon or its downstream flank: its reads lie
on the event's middle exon without belonging to either form, which the all-reads estimate of
.ratio takes for inclusion. The road: quillon.events -g, reads from the transcripts
(example/simulate_rnaseq.py reads), bowtie2 -k 20, quillon.sam2map --fzm, quillon.estimate --psi,
and the true ratios (simulate_rnaseq.py truth).

Checks, over the events with at least 100 fragments drawn from their forms' transcripts:
- the median error of .psi is at most 0.04 and none is beyond 0.15;
- on the events with such a transcript over their middle exon, .psi is within 0.1 of the truth,
  and on at least one of them ratio_ml is not (more than 0.15 off);
- the 95% intervals hold the truth for at least 85% of the events.

  psi_road.py --source DIR --events BIN --sam2map BIN --estimate BIN --work DIR

Exit status 0 when every check passes, 1 when one fails, 77 when bowtie2 is missing.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
from collections import defaultdict

PAIRS = 150000
MANY = 100


def table(path, header=True):
    with open(path) as f:
        rows = [l.rstrip("\n").split("\t") for l in f]
    if not header:
        return rows
    return [dict(zip(rows[0], r)) for r in rows[1:]]


def run(argv, cwd, stdout=None):
    print("+", " ".join(argv) if isinstance(argv, list) else argv, flush=True)
    subprocess.run(argv, cwd=cwd, check=True, stdout=stdout, shell=isinstance(argv, str))


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--source", "--events", "--sam2map", "--estimate", "--work"):
        ap.add_argument(opt, required=True)
    opt = ap.parse_args()
    for k in ("events", "sam2map", "estimate"):
        setattr(opt, k, os.path.abspath(getattr(opt, k)))
    for tool in ("bowtie2", "bowtie2-build"):
        if shutil.which(tool) is None:
            print("%s is not installed" % tool)
            return 77
    src = os.path.abspath(opt.source)
    gtf, fa = os.path.join(src, "example", "genes.gtf"), os.path.join(src, "example", "genes.fa")
    work = os.path.abspath(opt.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    run([opt.events, "-g", fa, "-o", "db", gtf], work, stdout=subprocess.DEVNULL)
    run([sys.executable, os.path.join(src, "example", "simulate_rnaseq.py"), "reads", "--genome", fa, "--gtf", gtf,
         "-n", str(PAIRS), "--seed", "5", "-t", "2", "-1", "r_1.fq", "-2", "r_2.fq", "--transcripts", "tx.tsv"], work)
    run([sys.executable, os.path.join(src, "example", "simulate_rnaseq.py"), "truth", "--events", "db.events.tsv",
         "--transcripts", "tx.tsv", "-o", "truth.tsv"], work)
    run(["bowtie2-build", "-q", "db.forms.fa", "forms"], work)
    run("bowtie2 -p 4 --reorder -k 20 -x forms -1 r_1.fq -2 r_2.fq 2>/dev/null | %s --fzm fzm.txt -o mapped -"
        % opt.sam2map, work)
    run([opt.estimate, "-s", "75", "-d", "db.bed", "-f", "fzm.txt", "-1", "mapped_1.txt", "-2", "mapped_2.txt",
         "-o", "est", "--psi"], work, stdout=subprocess.DEVNULL)

    # The transcripts of each gene, to find those that lie over an event's middle exon without
    # holding either form.
    exons, gene_of = defaultdict(list), {}
    for f in table(gtf, header=False):
        if len(f) == 9 and f[2] == "exon":
            tid = re.search(r'transcript_id "([^"]+)"', f[8]).group(1)
            exons[tid].append((int(f[3]) - 1, int(f[4])))
            gene_of[tid] = re.search(r'gene_id "([^"]+)"', f[8]).group(1)
    truth = {r["name"]: r for r in table(os.path.join(work, "truth.tsv"))}
    psi = {r["name"]: r for r in table(os.path.join(work, "est.psi"))}
    ratio = {r[0]: float(r[1]) for r in table(os.path.join(work, "est.ratio"), header=False)}

    faults, errors, inside, middle = [], [], 0, []
    for e in table(os.path.join(work, "db.events.tsv")):
        name, t = e["name"], truth[e["name"]]
        if t["psi"] == "NA" or int(t["long_fragments"]) + int(t["short_fragments"]) < MANY:
            continue
        listed = set(e["long_transcripts"].split(",")) | set(e["short_transcripts"].split(","))
        b2 = (int(e["block2_start"]), int(e["block2_end"]))
        over_middle = [x for x in exons if gene_of[x] == e["gene_id"] and x not in listed
                       and any(s < b2[1] and y > b2[0] for s, y in exons[x])]
        p = psi[name]
        true = float(t["psi"])
        if p["psi"] == "NA":
            faults.append("%s: no .psi estimate with %s fragments" % (name, int(t["long_fragments"]) + int(t["short_fragments"])))
            continue
        est, low, high = float(p["psi"]), float(p["psi_low"]), float(p["psi_high"])
        errors.append(abs(est - true))
        inside += low <= true <= high
        print("%-12s true %.3f  psi %.3f [%.3f, %.3f]  ratio_ml %.3f  junction reads %s/%s/%s%s" % (
            name, true, est, low, high, ratio[name], p["j12"], p["j23"], p["j13"],
            "  over its middle exon: " + ",".join(over_middle) if over_middle else ""))
        if abs(est - true) > 0.15:
            faults.append("%s: .psi %.3f, true ratio %.3f" % (name, est, true))
        if over_middle:
            middle.append((name, abs(est - true), abs(ratio[name] - true)))
            if abs(est - true) > 0.1:
                faults.append("%s (a transcript over its middle exon): .psi %.3f, true ratio %.3f" % (name, est, true))
    if len(errors) < 20:
        faults.append("only %d events with %d fragments or more" % (len(errors), MANY))
    else:
        print("%d events: median error %.3f, mean %.3f; intervals holding the truth %.2f" % (
            len(errors), statistics.median(errors), statistics.mean(errors), inside / len(errors)))
        if statistics.median(errors) > 0.04:
            faults.append("median error %.3f" % statistics.median(errors))
        if inside < 0.85 * len(errors):
            faults.append("intervals hold the truth for %d of %d events" % (inside, len(errors)))
    if not any(r > 0.15 for _, _, r in middle):
        faults.append("no event with a transcript over its middle exon where ratio_ml is more than 0.15 off: %s" % middle)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
