#!/usr/bin/env python3
"""The transcript-level estimate on the realistic road, beside .psi, salmon and kallisto.

Walks on from finished runs of bench/road/evaluate.py (both scenarios): the same reads aligned
to the genome with HISAT2 and the annotation's splice sites (hisat2_extract_splice_sites.py,
--known-splicesite-infile) or with STAR and the annotation (--sjdbGTFfile), the alignments of
each scenario read by build/tx_estimate with that scenario's annotation. The new estimate is the
transcript estimate with the junction check, combined as quillon.estimate --tx does: where the
check disagrees and the two ratios lie more than 0.05 and more than 3 standard errors of their
difference apart, the junction estimate (.psi) decides with its interval; where it disagrees
within that, or its p-value is below 0.01, the blend of both weighed by their expected squared
errors; where its p-value is below 0.2, the interval spans both.

With --work, one world; with --road, the worlds ROAD/pPAIRS-sSEED of every --pairs and --seeds
(evaluate.py --expression lognormal is run where one is missing). Per depth and aligner one
table, the events of all seeds pooled (the range over seeds in brackets): mean absolute error
against the truth over all events with a truth (an NA counted as the worst answer,
max(truth, 1 - truth)), at 100 fragments or more, 20-99 and below 20, the share of NA and the
share of 95% intervals that hold the truth; then each target against salmon. Python standard
library only.

  python3 bench/road/evaluate.py --work W --expression lognormal
  python3 bench/road/tx_evaluate.py --work W [--aligner hisat2|star|hisat2,star]
  python3 bench/road/tx_evaluate.py --road R --pairs 2000000,150000 --seeds 1,2,3 --aligner hisat2,star
                                    [--programs]

With --programs the new estimate is the .psi of quillon.sam2map --db --gtf --fzm and
quillon.estimate --psi --tx on the same alignments (the junction estimate it weighs is then the
one of those genome alignments, not the forms road's).
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

SCENARIOS = ("complete", "reduced")
GAP = 0.05  # the junction estimate decides where the check disagrees and the ratios are this far apart
# Below this p-value of the junction check (short of disagreeing) the interval spans the junction
# estimate's too: a transcript the annotation lacks shows first as a junction a little off its
# prediction, and at low depth the check has little power to say more.
WIDEN_P = 0.2
DECIDE_SD = 3  # ... and more than this many standard errors of their difference
BLEND_P = 0.01  # below this p-value (or where the check disagrees short of that), the blend of both
BIAS_MARGIN = 1  # the transcripts' squared bias: the squared difference beyond this many variances


def align(steps, a, aligner, work, sc, gtf, genome, reads):
    """The scenario's alignments, grouped by read name; returns the BAM path."""
    t = str(a.threads)
    out = os.path.join(work, sc, aligner + ".bam" if aligner == "hisat2" else "star_Aligned.out.bam")
    if a.reuse and os.path.exists(out) and not all(os.path.exists(r) for r in reads):
        return out  # the reads were removed once aligned (they are large): the alignments stand
    out = os.path.join(work, sc, aligner + ".bam")
    if aligner == "hisat2":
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
            got[name] = tuple(h.number_or_none(v) for v in (ratio, low, high)) + (float(informative), disagrees == "1",
                                                                                  float(check_p))
    return got


def read_joined(path):
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        rows = [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f]
    return rows


def worst(truth):
    return max(truth, 1 - truth)


COLUMNS = (("new", "transcripts + junction check"), ("tx", "transcripts alone"), ("psi", "`.psi` (junctions)"),
           ("salmon", "salmon"), ("kallisto", "kallisto"))


def checked(v, psi, psi_iv, widen_p=WIDEN_P):
    """The transcript estimate beside the junction estimate (.psi), as quillon.estimate --tx
    combines them: (ratio, low, high, junctions decide). Where the check disagrees and the two
    ratios lie more than GAP and more than DECIDE_SD standard errors of their difference apart,
    the junction estimate with its interval; where it disagrees within that, or agrees with a
    p-value below BLEND_P, the blend weighed by their expected squared errors; the interval spans
    both there and where the p-value is below widen_p."""
    if v is None:
        return None, None, None, False
    ratio, lo, hi, _, disagrees, p = v
    if ratio is None or psi is None or psi_iv[0] is None:
        return ratio, lo, hi, False
    z = 2 * 1.959963984540054
    vt, vj = ((hi - lo) / z) ** 2, ((psi_iv[1] - psi_iv[0]) / z) ** 2
    d = psi - ratio
    if disagrees and abs(d) > GAP and abs(d) > DECIDE_SD * (vt + vj) ** 0.5:
        return psi, psi_iv[0], psi_iv[1], True
    span = (min(lo, psi_iv[0]), max(hi, psi_iv[1]))
    if disagrees or p < BLEND_P:
        bias2 = max(0.0, d * d - BIAS_MARGIN * (vt + vj))
        total = vt + bias2 + vj
        return (ratio + (vt + bias2) / total * d if total > 0 else ratio), span[0], span[1], False
    if p < widen_p:
        return ratio, span[0], span[1], False
    return ratio, lo, hi, False


def event_records(rows, tx, world):
    """One record per event with a truth: its fragments and each estimate as (ratio, low, high)."""
    out = []
    for r in rows:
        truth = h.number_or_none(r["truth"])
        if truth is None:
            continue
        psi = h.number_or_none(r.get("psi", "NA"))
        psi_iv = (h.number_or_none(r.get("psi:psi_low", "NA")), h.number_or_none(r.get("psi:psi_high", "NA")))
        v = tx.get(r["name"])
        new = checked(v, psi, psi_iv)
        est = {"new": new[:3], "tx": v[:3] if v else (None, None, None), "psi": (psi,) + psi_iv,
               "salmon": (h.number_or_none(r.get("salmon", "NA")), None, None),
               "kallisto": (h.number_or_none(r.get("kallisto", "NA")), None, None)}
        out.append({"world": world, "name": r["name"], "truth": truth, "fragments": int(r["fragments"]),
                    "est": est, "decided": new[3], "flagged": bool(v and v[4])})
    return out


BINS = (("all", lambda n: True), ("100+ fragments", lambda n: n >= 100), ("20-99", lambda n: 20 <= n < 100),
        ("below 20", lambda n: n < 20))


def mae(recs, key):
    """Mean absolute error against the truth, an NA counted as the worst answer; and the NAs."""
    errs, na = [], 0
    for r in recs:
        v = r["est"][key][0]
        if v is None:
            na += 1
            errs.append(worst(r["truth"]))
        else:
            errs.append(abs(v - r["truth"]))
    return (sum(errs) / len(errs) if errs else None), na


def coverage(recs, key):
    """Share of the 95% intervals that hold the truth, over the events that have one."""
    held = n = 0
    for r in recs:
        _, lo, hi = r["est"][key]
        if lo is None or hi is None:
            continue
        n += 1
        held += lo <= r["truth"] <= hi
    return (held / n if n else None), n


def by_world(recs):
    worlds = {}
    for r in recs:
        worlds.setdefault(r["world"], []).append(r)
    return [worlds[w] for w in sorted(worlds)]


def spread(recs, fn):
    """fn over all records, and its least and largest value over the worlds (seeds)."""
    whole = fn(recs)
    parts = [fn(w) for w in by_world(recs)]
    parts = [p for p in parts if p is not None]
    return whole, (min(parts), max(parts)) if len(parts) > 1 else None


def fmt(value, rng=None):
    if value is None:
        return "-"
    text = "%.3f" % value
    return text + (" (%.3f-%.3f)" % rng if rng else "")


def summary_table(recs_of, title, out):
    """recs_of: scenario -> records pooled over the seeds. The issue's table: MAE per bin with
    the range over seeds, the NA share, interval coverage."""
    out.append("| %s | n | %s |" % (title, " | ".join(c[1] for c in COLUMNS)))
    out.append("|---|---|" + "---|" * len(COLUMNS))
    for sc in SCENARIOS:
        recs = recs_of.get(sc, [])
        for label, keep in BINS:
            rs = [r for r in recs if keep(r["fragments"])]
            if not rs:
                continue
            cells = []
            for key, _ in COLUMNS:
                v, rng = spread(rs, lambda x: mae(x, key)[0])
                cells.append(fmt(v, rng))
            out.append("| %s, %s | %d | %s |" % (sc, label, len(rs), " | ".join(cells)))
        if recs:
            cells = ["%.1f%%" % (100.0 * mae(recs, key)[1] / len(recs)) for key, _ in COLUMNS]
            out.append("| %s, share NA | %d | %s |" % (sc, len(recs), " | ".join(cells)))
            for label, keep in BINS[:2]:
                rs = [r for r in recs if keep(r["fragments"])]
                cells = []
                for key, _ in COLUMNS:
                    v, rng = spread(rs, lambda x: coverage(x, key)[0])
                    cells.append(fmt(v, rng) if coverage(rs, key)[1] else "-")
                out.append("| %s, 95%% intervals holding the truth, %s | %d | %s |"
                           % (sc, label, len(rs), " | ".join(cells)))


TARGETS = (("complete", "100+ fragments", 1.0, 0.0), ("complete", "all", 1.0, 0.005),
           ("reduced", "100+ fragments", 0.7, 0.0), ("reduced", "all", 1.0, 0.0))


def target_lines(recs_of, out):
    """Each target: the new estimate against salmon on the pooled events, and per seed."""
    for sc, label, factor, plus in TARGETS:
        keep = dict(BINS)[label]
        rs = [r for r in recs_of.get(sc, []) if keep(r["fragments"])]
        if not rs:
            continue
        new, salmon = mae(rs, "new")[0], mae(rs, "salmon")[0]
        bound = factor * salmon + plus
        seeds = [mae(w, "new")[0] <= factor * mae(w, "salmon")[0] + plus for w in by_world(rs)]
        out.append("- %s, %s: %.4f against %s%.4f%s = %.4f: %s (%d of %d seeds)"
                   % (sc, label, new, "%.1f x " % factor if factor != 1 else "salmon ", salmon,
                      " + %.3f" % plus if plus else "", bound, "met" if new <= bound else "missed",
                      sum(seeds), len(seeds)))
    for sc in SCENARIOS:
        recs = recs_of.get(sc, [])
        if recs:
            v, n = coverage(recs, "new")
            out.append("- %s, 95%% intervals holding the truth: %.3f of %d: %s" % (sc, v, n, "met" if 0.90 <= v <= 0.98
                                                                                  else "missed"))


def detail(recs, out):
    """Where the junction estimate decides and how often the check flags."""
    decided = sum(r["decided"] for r in recs)
    flagged = sum(r["flagged"] for r in recs)
    out.append("the junction estimate decides on %d of %d events (%d flagged by the check)"
               % (decided, len(recs), flagged))


def estimate_world(steps, a, work, sc, aligner):
    """Aligns one world's reads for one scenario and runs tx_estimate; returns its summary line
    and the records of the scenario's events."""
    genome = os.path.join(work, "genome.fa")
    reads = (os.path.join(work, "reads_1.fq"), os.path.join(work, "reads_2.fq"))
    gtf = os.path.join(work, "annotation.gtf" if sc == "complete" else "reduced.gtf")
    bam = align(steps, a, aligner, work, sc, gtf, genome, reads)
    est = os.path.join(work, sc, "tx.%s.tsv" % aligner)
    tool = os.path.join(a.bin, "tx_estimate")
    steps.run(sc + "/tx_estimate " + aligner, [tool, "--lengths", a.lengths, "--prior", repr(a.prior), gtf, bam,
                                               os.path.join(work, sc, "tx.%s.fzm" % aligner)],
              [est], inputs=[bam, gtf], stdout=est)
    with open(steps.log_path(sc + "/tx_estimate " + aligner)) as f:
        summary = f.read().strip().replace("tx_estimate: ", "")
    rows = read_joined(os.path.join(work, sc, "events.joined.tsv"))
    recs = event_records(rows, read_tx(est), work)
    if a.programs:
        programs_estimate(steps, a, work, sc, aligner, gtf, bam, recs)
    return summary, recs


def programs_estimate(steps, a, work, sc, aligner, gtf, bam, recs):
    """The same alignments through the programs: quillon.sam2map --db --gtf --fzm and
    quillon.estimate --psi --tx; the records' new estimate becomes the .psi's psi (the mapping
    files are removed once read, they are large)."""
    db = os.path.join(work, sc, "db.bed")
    prefix = os.path.join(work, sc, "programs." + aligner)
    t = str(a.threads)

    def both():
        for argv in ([os.path.join(a.bin, "quillon.sam2map"), "-t", t, "--db", db, "--gtf", gtf, "--fzm",
                      prefix + ".fzm", "-o", prefix, bam],
                     [os.path.join(a.bin, "quillon.estimate"), "-t", t, "-s", "75", "-d", db, "-f", prefix + ".fzm",
                      "-1", prefix + "_1.txt", "-2", prefix + "_2.txt", "--psi", "--tx", prefix + ".tx", "-o", prefix]):
            r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if r.returncode != 0:
                raise h.RoadError("%s: status %d\n%s" % (" ".join(argv), r.returncode, r.stderr[-2000:]))
        for end in ("_1.txt", "_2.txt"):
            os.remove(prefix + end)

    steps.call(sc + "/sam2map --gtf, estimate --tx " + aligner, both, [prefix + ".psi", prefix + ".tx"],
               inputs=[bam, db, gtf, os.path.join(a.bin, "quillon.sam2map"), os.path.join(a.bin, "quillon.estimate")],
               params=[aligner, a.threads])
    got = {}
    with open(prefix + ".psi") as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(head, line.rstrip("\n").split("\t")))
            got[r["name"]] = r
    for rec in recs:
        r = got[rec["name"]]
        rec["est"]["new"] = tuple(h.number_or_none(r[k]) for k in ("psi", "psi_low", "psi_high"))
        rec["est"]["tx"] = tuple(h.number_or_none(r[k]) for k in ("tx_psi", "tx_low", "tx_high"))
        rec["decided"] = r["evidence"].endswith(",transcripts disagree")
        rec["flagged"] = "disagree" in r["evidence"] or r["evidence"].endswith(",transcripts blended")


def road_world(a, pairs, seed):
    """The folder of one world of the road (evaluate.py run in it when it has not been)."""
    work = os.path.join(a.road, "p%d-s%d" % (pairs, seed))
    if not all(os.path.exists(os.path.join(work, sc, "events.joined.tsv")) for sc in SCENARIOS):
        argv = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "evaluate.py"),
                "--work", work, "--pairs", str(pairs), "--seed", str(seed), "--expression", "lognormal",
                "-t", str(a.threads), "--bin", a.bin, "--reuse"]
        sys.stderr.write("tx_evaluate: %s\n" % " ".join(argv))
        with open(work + ".evaluate.log", "w") as log:
            if subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
                raise h.RoadError("evaluate.py failed on %s; see %s.evaluate.log" % (work, work))
    return work


def numbers(text):
    return [int(v) for v in text.split(",") if v]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", help="the folder of one finished evaluate.py run")
    p.add_argument("--road", help="a folder of worlds ROAD/pPAIRS-sSEED, made by evaluate.py where missing")
    p.add_argument("--pairs", default="2000000,150000", help="read pairs of the worlds of --road (default %(default)s)")
    p.add_argument("--seeds", default="1,2,3", help="seeds of the worlds of --road (default %(default)s)")
    p.add_argument("--bin", default=os.path.join(h.ROOT, "build"), help="where tx_estimate and the programs are")
    p.add_argument("--aligner", default="hisat2", help="hisat2, star or both: hisat2,star (default %(default)s)")
    p.add_argument("--lengths", choices=("whole", "effective"), default="whole",
                   help="how molecules make fragments, tx_estimate --lengths (default %(default)s)")
    p.add_argument("--prior", type=float, default=0.5,
                   help="fragments the EM adds to each transcript, tx_estimate --prior (default %(default)s)")
    p.add_argument("--programs", action="store_true",
                   help="the new estimate through quillon.sam2map --gtf and quillon.estimate --psi --tx (their "
                        "own junction estimate and model) rather than tx_estimate and the forms road's .psi")
    p.add_argument("-t", "--threads", type=int, default=8)
    p.add_argument("--reuse", action="store_true", help="keep the alignments of an earlier run")
    a = p.parse_args()
    aligners = a.aligner.split(",")
    if any(x not in ("hisat2", "star") for x in aligners):
        p.error("--aligner: hisat2, star or hisat2,star")
    if bool(a.work) == bool(a.road):
        p.error("give one of --work and --road")
    if a.work:
        depths = {0: [a.work]}
    else:
        depths = {n: [road_world(a, n, s) for s in numbers(a.seeds)] for n in numbers(a.pairs)}
    out = []
    for pairs, works in depths.items():
        for aligner in aligners:
            recs_of = {sc: [] for sc in SCENARIOS}
            for work in works:
                steps = h.Steps(work, reuse=a.reuse, echo=False)
                for sc in SCENARIOS:
                    summary, recs = estimate_world(steps, a, work, sc, aligner)
                    recs_of[sc] += recs
                    out.append("%s, %s, %s: %s" % (os.path.basename(work), sc, aligner, summary))
            if a.programs:
                out.append("new estimate and transcripts alone: the .psi of quillon.sam2map --gtf and "
                           "quillon.estimate --psi --tx on the same alignments")
            else:
                out.append("model: --lengths %s --prior %r; the junction estimate decides at p < 0.005, a gap over "
                           "%.2f and %g standard errors, the blend below p %g, intervals span both below p %.2f"
                           % (a.lengths, a.prior, GAP, DECIDE_SD, BLEND_P, WIDEN_P))
            title = "%s, %s" % ("%s pairs, %d seed%s" % ("{:,}".format(pairs), len(works), "s" * (len(works) > 1))
                                if pairs else os.path.basename(a.work), aligner)
            out.append("")
            summary_table(recs_of, title, out)
            out.append("")
            for sc in SCENARIOS:
                detail(recs_of[sc], out)
            out.append("targets (MAE pooled over the seeds' events):")
            target_lines(recs_of, out)
            out.append("")
    print("\n".join(out))


if __name__ == "__main__":
    try:
        main()
    except h.RoadError as e:
        sys.exit("tx_evaluate: %s" % e)
