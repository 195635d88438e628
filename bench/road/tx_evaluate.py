#!/usr/bin/env python3
"""The transcript-level estimate on the realistic road, beside .psi, salmon and kallisto.

Walks on from a finished run of bench/road/evaluate.py (its --work folder, both scenarios):
the same reads aligned to the genome with HISAT2 and the annotation's splice sites
(hisat2_extract_splice_sites.py, --known-splicesite-infile) or with STAR and the annotation
(--sjdbGTFfile), the alignments of each scenario read by build/tx_estimate with that
scenario's annotation, and per scenario one table: mean absolute error against the truth over
all events with a truth (an NA counted as the worst answer, max(truth, 1 - truth)), at 100
fragments or more and below 20, the share of NA, and the share of 95% intervals that hold the
truth. Python standard library only.

  python3 bench/road/evaluate.py --work W --expression lognormal
  python3 bench/road/tx_evaluate.py --work W [--aligner hisat2|star]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

SCENARIOS = ("complete", "reduced")
GAP = 0.05  # the junction estimate decides where the check disagrees and the ratios are this far apart


def align(steps, a, work, sc, gtf, genome, reads):
    """The scenario's alignments, grouped by read name; returns the BAM path."""
    t = str(a.threads)
    out = os.path.join(work, sc, a.aligner + ".bam")
    if a.aligner == "hisat2":
        idx = os.path.join(work, "hisat2", "genome")
        os.makedirs(os.path.dirname(idx), exist_ok=True)
        steps.run("hisat2-build", ["hisat2-build", "-p", t, "-q", genome, idx], [idx + ".1.ht2"], inputs=[genome])
        splice = os.path.join(work, sc, "splice_sites.txt")
        steps.run(sc + "/splice sites", ["hisat2_extract_splice_sites.py", gtf], [splice], inputs=[gtf],
                  stdout=splice)
        steps.run(sc + "/hisat2", [["hisat2", "-p", t, "-k", "20", "--known-splicesite-infile", splice, "-x", idx,
                                    "-1", reads[0], "-2", reads[1]], ["samtools", "view", "-b", "-o", out, "-"]],
                  [out], inputs=[idx + ".1.ht2", splice, reads[0], reads[1]])
    else:
        idx = os.path.join(work, sc, "star")
        os.makedirs(idx, exist_ok=True)
        steps.run(sc + "/STAR index", ["STAR", "--runMode", "genomeGenerate", "--runThreadN", t, "--genomeDir", idx,
                                       "--genomeFastaFiles", genome, "--sjdbGTFfile", gtf, "--sjdbOverhang", "74",
                                       "--genomeSAindexNbases", "10", "--outFileNamePrefix", idx + "/"],
                  [os.path.join(idx, "SA")], inputs=[genome, gtf])
        prefix = os.path.join(work, sc, "star_")
        steps.run(sc + "/STAR", ["STAR", "--runThreadN", t, "--genomeDir", idx, "--readFilesIn", reads[0], reads[1],
                                 "--outSAMtype", "BAM", "Unsorted", "--outSAMmultNmax", "20",
                                 "--outFilterMultimapNmax", "20", "--outFileNamePrefix", prefix],
                  [prefix + "Aligned.out.bam"], inputs=[os.path.join(idx, "SA"), reads[0], reads[1]])
        out = prefix + "Aligned.out.bam"
    return out


def read_tx(path):
    got = {}
    with open(path) as f:
        next(f)  # the header
        for line in f:
            name, ratio, low, high, informative, check_p, disagrees = line.rstrip("\n").split("\t")
            got[name] = tuple(h.number_or_none(v) for v in (ratio, low, high)) + (float(informative), disagrees == "1")
    return got


def read_joined(path):
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        rows = [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f]
    return rows


def worst(truth):
    return max(truth, 1 - truth)


def table(rows, tx, out):
    have = [r for r in rows if h.number_or_none(r["truth"]) is not None]
    cols = [("tx", "transcripts"), ("checked", "transcripts + junction check"), ("psi", ".psi"),
            ("salmon", "salmon"), ("kallisto", "kallisto")]

    def checked(r):
        """The transcript estimate, or the junction estimate (.psi) where the junction check
        disagrees and the two ratios lie more than 0.05 apart."""
        v = tx.get(r["name"])
        psi = h.number_or_none(r.get("psi", "NA"))
        if v is None:
            return None, False
        if v[4] and psi is not None and (v[0] is None or abs(v[0] - psi) > GAP):
            return psi, True
        return v[0], False

    def estimate(r, key):
        if key == "tx":
            v = tx.get(r["name"])
            return v[0] if v else None
        if key == "checked":
            return checked(r)[0]
        return h.number_or_none(r.get(key, "NA"))

    def cell(rs, key):
        if not rs:
            return "-"
        errs, na = [], 0
        for r in rs:
            truth = float(r["truth"])
            v = estimate(r, key)
            if v is None:
                na += 1
                errs.append(worst(truth))
            else:
                errs.append(abs(v - truth))
        return "%.3f (NA %d)" % (sum(errs) / len(errs), na)

    bins = [("all", have), ("100+ fragments", [r for r in have if int(r["fragments"]) >= 100]),
            ("20-99", [r for r in have if 20 <= int(r["fragments"]) < 100]),
            ("below 20", [r for r in have if int(r["fragments"]) < 20])]
    out.append("| events | n | " + " | ".join(c[1] for c in cols) + " |")
    out.append("|---|---|" + "---|" * len(cols))
    for label, rs in bins:
        out.append("| %s | %d | %s |" % (label, len(rs), " | ".join(cell(rs, k) for k, _ in cols)))

    def coverage(rs, get):
        held = n = 0
        for r in rs:
            lo, hi = get(r)
            if lo is None or hi is None:
                continue
            n += 1
            held += lo <= float(r["truth"]) <= hi
        return "%.3f of %d" % (held / n, n) if n else "-"

    tx_iv = lambda r: tx.get(r["name"], (None, None, None, 0, False))[1:3]

    def checked_iv(r):
        """Where the junction estimate decides, its interval; where the check disagrees but the
        ratios lie close, the span of both intervals."""
        v = tx.get(r["name"], (None, None, None, 0, False))
        (lo, hi), (plo, phi) = v[1:3], psi_iv(r)
        if checked(r)[1]:
            return plo, phi
        if v[4] and lo is not None and plo is not None:
            return min(lo, plo), max(hi, phi)
        return lo, hi

    psi_iv = lambda r: (h.number_or_none(r.get("psi:psi_low", "NA")), h.number_or_none(r.get("psi:psi_high", "NA")))
    many = [r for r in have if int(r["fragments"]) >= 100]
    decided = [r for r in have if checked(r)[1]]
    out.append("")
    out.append("the junction estimate decides on %d events (%d flagged by the check)"
               % (len(decided), sum(1 for r in have if tx.get(r["name"], (0, 0, 0, 0, False))[4])))
    out.append("95%% intervals holding the truth: transcripts %s (100+: %s); with the check %s (100+: %s); "
               ".psi %s (100+: %s)" % (coverage(have, tx_iv), coverage(many, tx_iv), coverage(have, checked_iv),
                                       coverage(many, checked_iv), coverage(have, psi_iv), coverage(many, psi_iv)))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", default="/tmp/quillon-road", help="the folder of a finished evaluate.py run")
    p.add_argument("--bin", default=os.path.join(h.ROOT, "build"), help="where tx_estimate is")
    p.add_argument("--aligner", choices=("hisat2", "star"), default="hisat2")
    p.add_argument("-t", "--threads", type=int, default=8)
    p.add_argument("--reuse", action="store_true", help="keep the alignments of an earlier run")
    a = p.parse_args()
    work = a.work
    steps = h.Steps(work, reuse=a.reuse)
    genome = os.path.join(work, "genome.fa")
    reads = (os.path.join(work, "reads_1.fq"), os.path.join(work, "reads_2.fq"))
    gtfs = {"complete": os.path.join(work, "annotation.gtf"), "reduced": os.path.join(work, "reduced.gtf")}
    tool = os.path.join(a.bin, "tx_estimate")
    out = []
    for sc in SCENARIOS:
        bam = align(steps, a, work, sc, gtfs[sc], genome, reads)
        est = os.path.join(work, sc, "tx.%s.tsv" % a.aligner)
        steps.run(sc + "/tx_estimate", [tool, gtfs[sc], bam, os.path.join(work, sc, "tx.%s.fzm" % a.aligner)],
                  [est], inputs=[bam, gtfs[sc]], stdout=est)
        with open(steps.log_path(sc + "/tx_estimate")) as f:
            summary = f.read().strip()
        out.append("")
        out.append("%s annotation, %s: %s" % (sc, a.aligner, summary.replace("tx_estimate: ", "")))
        out.append("")
        table(read_joined(os.path.join(work, sc, "events.joined.tsv")), read_tx(est), out)
    print("\n".join(out))
    print()
    print("\n".join(steps.table()))


if __name__ == "__main__":
    try:
        main()
    except h.RoadError as e:
        sys.exit("tx_evaluate: %s" % e)
