#!/usr/bin/env python3
"""The road from an annotation to inclusion ratios, run as docs/road.md writes it.

The shell commands of the section "A small example, step by step" of docs/road.md are run one
after another (tests/doc_examples.py), each output that the page shows compared exactly with what
the commands print, in a fresh folder that holds the example data (example/) and the programs (build/), as
the top of a source tree does after `make`: quillon.events -g on the shipped annotation and
genome, reads simulated from its transcripts with known abundances, bowtie2-build, bowtie2 -k 20,
samtools, quillon.sam2map with the fragment sizes, quillon.estimate, quillon.prior, quillon.estimate
with the prior, and the true ratios.

Checks: every event with at least 100 junction reads lies within 0.15 of the ratio the
abundances give, and the median of those differences is at most 0.05, leaving out events with a
transcript of their gene that overlaps their blocks without holding either form (its reads count
for both forms); at least ten events of all four types are checked.

  events_road.py --source DIR --events BIN --sam2map BIN --estimate BIN --prior BIN --work DIR

Exit status 0 when every check passes, 1 when one fails, 77 when bowtie2 or samtools is missing.
"""

import argparse
import os
import re
import shutil
import statistics
import sys
from collections import defaultdict

import doc_examples

TOLERANCE = 0.15
MEDIAN = 0.05
MANY = 100  # junction reads an event needs for its ratio to be checked
SECTION = "## A small example, step by step"


def table(path, header=True):
    with open(path) as f:
        lines = [l.rstrip("\n").split("\t") for l in f]
    return lines[1:] if header else lines


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--source", "--events", "--sam2map", "--estimate", "--prior", "--work"):
        ap.add_argument(opt, required=True)
    opt = ap.parse_args()
    for tool in ("bowtie2", "bowtie2-build", "samtools"):
        if shutil.which(tool) is None:
            print("%s is not installed" % tool)
            return 77

    work = os.path.abspath(opt.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "build"))
    os.symlink(os.path.join(os.path.abspath(opt.source), "example"), os.path.join(work, "example"))
    for name, path in (("quillon.events", opt.events), ("quillon.sam2map", opt.sam2map),
                       ("quillon.estimate", opt.estimate), ("quillon.prior", opt.prior)):
        os.symlink(os.path.abspath(path), os.path.join(work, "build", name))
    pairs = doc_examples.examples(os.path.join(opt.source, "docs", "road.md"), SECTION)
    print("".join(commands for commands, _ in pairs))
    out, shown = doc_examples.run(pairs, work)
    print(out[-3000:])
    for f in shown:
        print("FAILED: " + f)
    if any(f.startswith("the examples stopped") for f in shown):
        return 1

    road = os.path.join(work, "road")
    exons, gene_of = defaultdict(list), {}
    for f in table(os.path.join(work, "example", "genes.gtf"), header=False):
        if len(f) == 9 and f[2] == "exon":
            tid = re.search(r'transcript_id "([^"]+)"', f[8]).group(1)
            exons[tid].append((int(f[3]) - 1, int(f[4])))
            gene_of[tid] = re.search(r'gene_id "([^"]+)"', f[8]).group(1)
    truth = {r[0]: r for r in table(os.path.join(road, "truth.tsv"))}
    nums = {r[0]: r for r in table(os.path.join(road, "sample.nums"), header=False)}
    ratio = {r[0]: r for r in table(os.path.join(road, "sample.ratio"), header=False)}
    faults, diffs, types = [], [], set()
    for e in table(os.path.join(road, "db.events.tsv")):
        name, b = e[0], [int(x) for x in e[6:12]]
        listed = set(e[12].split(",")) | set(e[13].split(","))
        others = [t for t in exons if gene_of[t] == e[2] and t not in listed
                  and any(s < b[5] and x > b[0] for s, x in exons[t])]
        junctions = sum(int(x) for x in nums[name][9:12])
        psi, est = float(truth[name][3]), float(ratio[name][1])
        checked = not others and junctions >= MANY
        print("%-12s true %.3f  estimate %.3f  %+.3f  junction reads %5d  %s" % (
            name, psi, est, est - psi, junctions,
            "checked" if checked else ("shares blocks with " + ",".join(others) if others else "few reads")))
        if checked:
            diffs.append(abs(est - psi))
            types.add(e[1])
            if abs(est - psi) > TOLERANCE:
                faults.append("%s: estimate %.3f, true ratio %.3f" % (name, est, psi))
    if len(diffs) < 10 or types != {"CA", "AD", "AA", "IR"}:
        faults.append("only %d events of types %s were checked" % (len(diffs), sorted(types)))
    elif statistics.median(diffs) > MEDIAN:
        faults.append("median difference %.3f" % statistics.median(diffs))
    if diffs:
        print("%d events checked: median difference %.3f, largest %.3f" % (len(diffs), statistics.median(diffs),
                                                                          max(diffs)))
    for f in faults:
        print(f)
    return 1 if faults or shown else 0


if __name__ == "__main__":
    sys.exit(main())
