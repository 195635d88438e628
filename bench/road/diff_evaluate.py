#!/usr/bin/env python3
"""How well quillon.diff tells the events that change between two conditions, on simulated
studies with replicates walked through the realistic road, beside the t-tests users run on
per-sample ratios.

  diff_evaluate.py [--work DIR] [--pairs LOW,HIGH] [--quick] [--studies N] [-t N] [--bin DIR]
                   [--roads forms,genome] [--genome-bin DIR] [--seed N] [--reuse] [--deb FILE]

One annotation and genome: the small human annotation of Debian's r-bioc-ballgown (its .deb
unpacked, not installed) and a random genome for it. Each study draws the expression of every
transcript (log-normal) and, for seven in ten genes with events, moves one transcript of an
event's form in the second condition by a known factor, so that the inclusion ratios of those
genes' events change by known amounts and those of every other event do not. Every sample (three
per condition) then gets its own abundances: the condition's, times a log-normal factor per
transcript whose spread differs from gene to gene (the replicates' biological spread), and its
own read pairs (example/simulate_rnaseq.py reads), at a low and a high number of pairs. Each
sample goes down the road twice, with the complete annotation and with one that lacks a fifth of
the transcripts of the multi-isoform genes (the reads still come from all of them), on each road
of --roads:

  forms   bowtie2 -k 20 to the event forms | quillon.sam2map --fzm, quillon.estimate --psi
  genome  HISAT2 -k 20 with the annotation's splice sites (hisat2_extract_splice_sites.py) to the
          genome, quillon.sam2map --db --gtf --fzm (the transcript estimate in PREFIX.tx), and
          quillon.estimate --psi twice: without --tx (the junctions alone) and with --tx

and salmon from Debian on the annotation's transcripts. --genome-bin takes the genome road's
quillon programs from another folder than --bin (a build with sam2map --gtf and estimate --tx
beside the programs that made the forms road's files).

The designs: each annotation and coverage, with three replicates per condition and with the first
two of each. Per design, pooled over the studies, the events with a true ratio in every sample
are scored for calling a change of 0.1 or more (the change between the conditions' ratios, from
their abundances before the replicates' spread):

  quillon.diff      ranked by prob (and by the size of its change); calls at its defaults, and
                    with --min-prob 0.7 --fdr 0.10 (p0.7 fdr0.10); on the forms road, on the
                    genome road's junctions alone, and on the genome road with the transcript
                    estimate (the table's evidence column says how many events rest on it)
  t-test X          Welch's t-test on the per-sample ratios of X (quillon's ratio_ml, quillon's
                    .psi estimate, salmon's expression share of the inclusion transcripts, and the
                    samples' true ratios as a reference), ranked by p-value and by the size of the
                    mean change; calls at p < 0.05 and a change of 0.1 or more

and the table gives each one's area under the ROC curve (AUC, ties counted half; an event a
method cannot score ranks last) by each ranking and the better of the two, the calls, the
observed false discovery rate among them (a call is false when the true change is below 0.1 or
of the other sign) and the sensitivity (true calls over events that change by 0.1 or more); the
t-tests also with Benjamini-Hochberg's adjusted p at most 0.10 (and a change of 0.1 or more);
and for every method the sensitivity of the longest head of its better ranking whose observed
false discovery rate is at most 0.10 (what the ranking could call, were the cut known); and the
sensitivity at the loosest cut of each one's own score whose calls hold an observed false
discovery rate of at most 0.10: quillon.diff's prob, the t-tests' p and their
Benjamini-Hochberg adjusted p (each study's own), with a change of 0.1 or more. WORK/sN-COVERAGE-ANNOTATION/diffR.joined.tsv holds a
line per event of each design: the truth, quillon.diff's line, each t-test and every sample's
ratios.

Exit status 0 when the table is printed, 1 when a step fails, 77 when a program is missing.
"""

import argparse
import math
import os
import random
import sys

import harness as h

CONDITIONS = ("A", "B")
REPLICATES = 3
CHANGED_SHARE = 0.7                   # of the genes with transcripts of an event's forms
LOG_FACTORS = (0.5, 1.0, 1.5, 2.5)    # the move of the changed transcript, log scale
SPREAD_MEDIAN, SPREAD_SD = 0.2, 0.5   # per gene: sd of each transcript's log abundance between replicates
MIN_CHANGE = 0.1
FDR_TARGET = 0.10                     # of the BH calls and the best heads
# quillon.diff's looser calls: a lower probability of each call, and a false-call share of 0.10.
LOOSE = ["--min-prob", "0.7", "--fdr", "0.10"]
LOOSE_LABEL = "p0.7 fdr0.10"
ROADS = ("forms", "genome")
DROP = 0.2                            # share of the multi-isoform genes' transcripts the reduced annotation lacks


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", default="/tmp/quillon-diff", help="work folder (default %(default)s)")
    p.add_argument("--pairs", default="250000,1000000",
                   help="read pairs per sample of the low and the high coverage (default %(default)s)")
    p.add_argument("--quick", action="store_true", help="a smoke run: 20,000 and 50,000 pairs, one study")
    p.add_argument("--studies", type=int, default=3,
                   help="independent studies (expression, changes, reads) pooled per design (default %(default)s)")
    p.add_argument("-t", "--threads", type=int, default=8, help="threads of every step (default %(default)s)")
    p.add_argument("--bin", default=os.path.join(h.ROOT, "build"),
                   help="folder of the quillon programs (default %(default)s)")
    p.add_argument("--seed", type=int, default=1, help="seed of the genome and the studies")
    p.add_argument("--reuse", action="store_true", help="keep what an earlier run in --work made from the same inputs")
    p.add_argument("--deb", help="the r-bioc-ballgown .deb (default: apt-get download)")
    p.add_argument("--roads", default="forms,genome",
                   help="the roads into quillon, forms and/or genome, comma-separated (default %(default)s)")
    p.add_argument("--genome-bin", help="folder of the genome road's quillon programs (default: --bin)")
    a = p.parse_args(argv)
    a.roads = [r for r in a.roads.split(",") if r]
    if not a.roads or any(r not in ROADS for r in a.roads):
        p.error("--roads: forms and/or genome, comma-separated")
    if a.quick:
        a.pairs, a.studies = "20000,50000", 1
    try:
        a.depths = [int(x) for x in a.pairs.split(",")]
    except ValueError:
        p.error("--pairs: two whole numbers, LOW,HIGH")
    if len(a.depths) != 2 or min(a.depths) < 1 or a.threads < 1 or a.studies < 1:
        p.error("--pairs takes LOW,HIGH (at least 1 each); --threads and --studies at least 1")
    return a


# ------------------------------------------------------------------------------------ statistics

def _betacf(a, b, x):
    """The continued fraction of the incomplete beta function (modified Lentz)."""
    tiny = 1e-300
    qab, qap, qam = a + b, a + 1, a - 1
    c, d = 1.0, 1 - qab * x / qap
    d = 1 / (d if abs(d) > tiny else tiny)
    f = d
    for m in range(1, 400):
        m2 = 2 * m
        for num in (m * (b - m) * x / ((qam + m2) * (a + m2)),
                    -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2))):
            d = 1 + num * d
            d = 1 / (d if abs(d) > tiny else tiny)
            c = 1 + num / c
            c = c if abs(c) > tiny else tiny
            f *= c * d
        if abs(c * d - 1) < 1e-15:
            break
    return f


def betai(a, b, x):
    """The regularised incomplete beta function I_x(a, b)."""
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1) / (a + b + 2):
        return front * _betacf(a, b, x) / a
    return 1 - front * _betacf(b, a, 1 - x) / b


def welch(x, y):
    """Welch's two-sided t-test of y against x: (p-value, mean of y minus mean of x); None with
    fewer than two values on a side."""
    if len(x) < 2 or len(y) < 2:
        return None
    mx, my = math.fsum(x) / len(x), math.fsum(y) / len(y)
    vx = math.fsum((v - mx) ** 2 for v in x) / (len(x) - 1) / len(x)
    vy = math.fsum((v - my) ** 2 for v in y) / (len(y) - 1) / len(y)
    se2 = vx + vy
    if se2 == 0:
        return (1.0 if mx == my else 0.0), my - mx
    t = (my - mx) / math.sqrt(se2)
    df = se2 * se2 / ((vx * vx / (len(x) - 1) if vx else 0) + (vy * vy / (len(y) - 1) if vy else 0))
    return betai(df / 2, 0.5, df / (df + t * t)), my - mx


def auc(scored):
    """Area under the ROC curve of (score, positive) pairs, ties counted half; None without both
    kinds."""
    scored = sorted(scored, key=lambda sp: sp[0])
    pos = sum(1 for _, p in scored if p)
    neg = len(scored) - pos
    if pos == 0 or neg == 0:
        return None
    rank_sum, i = 0.0, 0
    while i < len(scored):
        j = i
        while j < len(scored) and scored[j][0] == scored[i][0]:
            j += 1
        mid = (i + 1 + j) / 2.0
        rank_sum += mid * sum(1 for k in range(i, j) if scored[k][1])
        i = j
    return (rank_sum - pos * (pos + 1) / 2.0) / (pos * neg)


# ------------------------------------------------------------------------------------ the study

def design_study(transcripts, events, seed):
    """Per transcript its abundance in each condition; per gene the replicates' spread; the genes
    that change, each by moving one of its transcripts that hold an event's form. Deterministic
    for the seed."""
    rng = random.Random("%d:diff-study" % seed)
    genes = {}
    for tx in transcripts:
        genes.setdefault(tx.gene_id, []).append(tx.id)
    gene_of = {tx.id: tx.gene_id for tx in transcripts}
    forms = {}
    for e in events:
        for tid in e.long_listed + e.short_listed:
            if tid in gene_of:
                forms.setdefault(gene_of[tid], set()).add(tid)
    base = {tx.id: math.exp(rng.gauss(2.0, 1.5)) for tx in transcripts}
    with_forms = sorted(forms)
    changed = set(rng.sample(with_forms, int(round(CHANGED_SHARE * len(with_forms)))))
    cond = {"A": dict(base), "B": dict(base)}
    moved = {}
    for g in sorted(changed):
        tid = rng.choice(sorted(forms[g]))
        factor = rng.choice(LOG_FACTORS) * rng.choice((-1, 1))
        cond["B"][tid] = base[tid] * math.exp(factor)
        moved[g] = (tid, factor)
    spread = {g: SPREAD_MEDIAN * math.exp(rng.gauss(0.0, SPREAD_SD)) for g in sorted(genes)}
    return cond, spread, moved


def sample_abundance(transcripts, cond, spread, seed, sample):
    rng = random.Random("%d:replicate:%s" % (seed, sample))
    return {tx.id: cond[tx.id] * math.exp(rng.gauss(0.0, spread[tx.gene_id])) for tx in transcripts}


def write_abundance(path, transcripts, abundance):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("transcript_id\tabundance\n")
        for tx in transcripts:
            f.write("%s\t%.8g\n" % (tx.id, abundance[tx.id]))
    os.replace(tmp, path)


def psi_of(event, index, abundance):
    return h.event_truth(event, index, abundance).psi


# ------------------------------------------------------------------------------------ scoring

class Method:
    def __init__(self, label):
        self.label = label
        self.by_p, self.by_change = [], []  # (score, positive)
        self.ranked = []  # (score of the better ranking, positive, a right call were it called)
        self.calls = self.true_calls = 0
        self.bh = None  # the t-tests: (p, change, positive, right) per event, for Benjamini-Hochberg
        self.on_transcripts = 0  # quillon.diff: events that rest on the transcript estimate


def bh_calls(tests, q):
    """Benjamini-Hochberg at q over the p-values, with a change of MIN_CHANGE or more: (calls,
    true calls)."""
    order = sorted(range(len(tests)), key=lambda i: tests[i][0])
    m, cut = len(tests), -1
    for rank, i in enumerate(order):
        if tests[i][0] <= q * (rank + 1) / m:
            cut = rank
    calls = right = 0
    for rank, i in enumerate(order[:cut + 1]):
        p, d, positive, good = tests[i]
        if abs(d) >= MIN_CHANGE:
            calls += 1
            right += good
    return calls, right


def bh_adjusted(ps):
    """Benjamini-Hochberg's adjusted p-values of one study's tests, in the order given: the
    smallest p_(j) m / j over the ranks j at or after each one's, at most 1."""
    order = sorted(range(len(ps)), key=lambda i: ps[i])
    q, low = [1.0] * len(ps), 1.0
    for rank in range(len(order) - 1, -1, -1):
        i = order[rank]
        low = min(low, ps[i] * len(ps) / (rank + 1))
        q[i] = low
    return q


def cut_at_fdr(called, positives, fdr):
    """The loosest cut of a score whose calls hold an observed false discovery rate of at most
    fdr: called holds (score, right) of each event that a cut could call, the calls being the
    scores at or below the cut (ties taken together). Returns (sensitivity, cut, calls); a cut of
    None when no cut holds the rate (sensitivity 0)."""
    called = sorted(called, key=lambda c: c[0])
    best, taken, right, i = (0.0, None, 0), 0, 0, 0
    while i < len(called):
        j = i
        while j < len(called) and called[j][0] == called[i][0]:
            right += called[j][1]
            taken += 1
            j += 1
        if 1 - right / taken <= fdr:
            best = (right / positives if positives else None, called[i][0], taken)
        i = j
    return best


def best_head(ranked, positives, fdr):
    """The sensitivity of the longest head of the ranking (ties taken together) whose observed
    false discovery rate is at most fdr; an event without a score is never taken."""
    ranked = sorted((r for r in ranked if r[0] > -1), key=lambda r: -r[0])
    best = taken = right = 0
    i = 0
    while i < len(ranked):
        j = i
        while j < len(ranked) and ranked[j][0] == ranked[i][0]:
            taken += 1
            right += ranked[j][2]
            j += 1
        if 1 - right / taken <= fdr:
            best = right
        i = j
    return best / positives if positives else None


def score_design(events, truth, samples_a, samples_b, per_sample, diffs, sources, joined_path):
    """The methods' scores over the events with a truth; returns (methods, events, positives).
    diffs: label -> quillon.diff's table, sources: label -> the per-sample ratios a t-test takes.
    Writes a line per event to joined_path: the truth, each quillon.diff's line, each t-test's
    p-value and change, and every sample's ratios."""
    methods = {k: Method(k) for k in list(diffs) + list(sources)}
    diff_cols = ("psi_a", "psi_b", "delta", "delta_low", "delta_high", "prob", "call", "reads_a", "reads_b", "evidence")
    n = positives = 0
    head = ["name", "true_delta"] + ["%s:%s" % (k, c) for k in diffs for c in diff_cols]
    head += ["%s.%s" % (k, c) for k in sources.values() for c in ("p", "change")]
    head += ["%s.%s" % (s, k) for k in sources.values() for s in samples_a + samples_b]
    lines = ["\t".join(head) + "\n"]
    tests = {label: [] for label in sources}
    for e in events:
        t = truth[e.name]
        if t is None:
            continue
        cells = [e.name, "%.6f" % t]
        n += 1
        positive = abs(t) >= MIN_CHANGE
        positives += positive
        good_call = lambda d: positive and d * t > 0
        for label, rows in diffs.items():
            row = rows.get(e.name)
            cells += [row.get(c, "NA") if row else "NA" for c in diff_cols]
            m = methods[label]
            known = row is not None and row["prob"] != "NA"
            m.by_p.append((float(row["prob"]) if known else -1.0, positive))
            m.by_change.append((abs(float(row["delta"])) if known else -1.0, positive))
            m.on_transcripts += row is not None and row.get("evidence") == "transcripts"
            m.ranked.append((m.by_p[-1][0], positive, known and good_call(float(row["delta"]))))
            if known and row["call"] == "yes":
                m.calls += 1
                m.true_calls += good_call(float(row["delta"]))
        for label, key in sources.items():
            m = methods[label]
            xa = [per_sample[s][key].get(e.name) for s in samples_a]
            xb = [per_sample[s][key].get(e.name) for s in samples_b]
            r = welch([v for v in xa if v is not None], [v for v in xb if v is not None])
            if r is None:
                m.by_p.append((-2.0, positive))
                m.by_change.append((-1.0, positive))
                m.ranked.append((-2.0, positive, False))
                tests[label].append((1.0, 0.0, positive, False))
                cells += ["NA", "NA"]
                continue
            p, d = r
            cells += ["%.3g" % p, "%.4f" % d]
            m.by_p.append((-p, positive))
            m.by_change.append((abs(d), positive))
            m.ranked.append((abs(d), positive, good_call(d)))
            tests[label].append((p, d, positive, good_call(d)))
            if p < 0.05 and abs(d) >= MIN_CHANGE:
                m.calls += 1
                m.true_calls += good_call(d)
        for key in sources.values():
            cells += [h.fmt(per_sample[s][key].get(e.name), "%.4f") for s in samples_a + samples_b]
        lines.append("\t".join(cells) + "\n")
    for label in sources:
        methods[label].bh = tests[label]
    with open(joined_path + ".tmp", "w") as f:
        f.writelines(lines)
    os.replace(joined_path + ".tmp", joined_path)
    return methods, n, positives


def read_table(path):
    """quillon.diff's table (run without --names): name -> {column: text}."""
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        return {c[0]: dict(zip(header, c)) for c in (line.rstrip("\n").split("\t") for line in f) if c[0]}


def align_genome(steps, a, hisat2_index, sites, out_dir, label, rd):
    """HISAT2 with the annotation's splice sites, every placement of a pair up to 20, in the order
    of the reads (name-grouped), into a BAM file; returns its path."""
    bam = os.path.join(out_dir, label.rsplit("/", 1)[-1] + ".hisat2.bam")
    steps.run(label + "/hisat2", [["hisat2", "-p", str(a.threads), "-k", "20", "--reorder",
                                   "--known-splicesite-infile", sites, "-x", hisat2_index,
                                   "-1", rd["end1"], "-2", rd["end2"]],
                                  ["samtools", "view", "-b", "-o", bam, "-"]],
              [bam], inputs=[hisat2_index + ".1.ht2", sites, rd["end1"], rd["end2"]])
    return bam


def genome_sample(steps, tools, out_dir, sample, db, annotation, bam, lib):
    """quillon.sam2map --db --gtf --fzm of the sample's genome alignments, and quillon.estimate
    --psi without and with --tx; returns the prefixes of the two runs."""
    name = "%s/%s" % (os.path.basename(out_dir), sample)
    mapped = os.path.join(out_dir, sample + ".g")
    fzm, tx = mapped + ".fzm", mapped + ".tx"
    steps.run(name + "/sam2map --db --gtf",
              [tools.sam2map, "-t", str(tools.threads), "--db", db["bed"], "--gtf", annotation, "--fzm", fzm,
               "-o", mapped, bam],
              [mapped + "_1.txt", mapped + "_2.txt", fzm, tx], inputs=[db["bed"], annotation, bam])
    out = {}
    for kind, extra in (("junctions", []), ("tx", ["--tx", tx])):
        est = os.path.join(out_dir, "%s.g%s" % (sample, "" if kind == "junctions" else "tx"))
        steps.run("%s/quillon.estimate %s" % (name, kind),
                  [tools.estimate, "-s", str(lib.read_length), "-d", db["bed"], "-f", fzm, "-1", mapped + "_1.txt",
                   "-2", mapped + "_2.txt", "-o", est, "--psi"] + extra, [est + ".psi"],
                  inputs=[db["bed"], fzm, mapped + "_1.txt", mapped + "_2.txt"] + ([tx] if extra else []),
                  stdout=est + ".stdout")
        out[kind] = est
    return out


# ------------------------------------------------------------------------------------ main

SCENARIOS = (("complete", "complete annotation"),
             ("reduced", "a fifth of the multi-isoform genes' transcripts missing from every tool's annotation"))


def main(argv=None):
    a = parse_args(argv)
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    tools = h.Tools(os.path.abspath(a.bin), a.threads)
    gtools = h.Tools(os.path.abspath(a.genome_bin or a.bin), a.threads)
    diff_bin = os.path.join(os.path.abspath(a.bin), "quillon.diff")
    missing = tools.missing(peers=False) + ([] if os.access(diff_bin, os.X_OK) else [diff_bin])
    if not h.shutil.which("salmon"):
        missing.append("salmon")
    if "genome" in a.roads:
        missing += [t for t in ("hisat2", "hisat2-build", "hisat2_extract_splice_sites.py", "samtools")
                    if h.shutil.which(t) is None]
        if "--gtf" not in h.tool_help(gtools.sam2map):
            missing.append("quillon.sam2map --gtf")
        if "--tx" not in h.tool_help(gtools.estimate):
            missing.append("quillon.estimate --tx")
    if missing or not tools.has_psi or not tools.has_fzm:
        sys.stderr.write("diff_evaluate.py: not at hand: %s (build with cmake -DQUILLON_SAM2MAP=ON; "
                         "apt-get install bowtie2 salmon, and for the genome road hisat2 python3-hisat2 "
                         "samtools; or --roads forms)\n"
                         % ", ".join(missing + ([] if tools.has_psi else ["quillon.estimate --psi"])))
        return 77
    steps = h.Steps(work, reuse=a.reuse)
    extdata = h.ballgown_extdata(steps, work, a.deb)
    annotation, genome = h.make_genome(steps, os.path.join(extdata, "hg19_genes_small.gtf.gz"), work, a.seed)
    reduced = os.path.join(work, "reduced.gtf")
    steps.call("reduced annotation", lambda: h.reduce_annotation(annotation, reduced, DROP, a.seed),
               [reduced], inputs=[annotation], params=[DROP, a.seed])
    roads, sites = {}, {}
    for sc, _ in SCENARIOS:
        folder = os.path.join(work, sc)
        ann = annotation if sc == "complete" else reduced
        db = h.prepare_quillon(steps, tools, folder, ann, genome)
        peers = h.prepare_peers(steps, tools, folder, ann, genome)
        roads[sc] = (db, peers, h.read_events(db["events"]), ann)
        if "genome" in a.roads:
            sites[sc] = os.path.join(folder, "splice_sites.txt")
            steps.run(sc + "/splice sites", ["hisat2_extract_splice_sites.py", ann], [sites[sc]], inputs=[ann],
                      stdout=sites[sc])
    hisat2_index = os.path.join(work, "hisat2", "genome")
    if "genome" in a.roads:
        os.makedirs(os.path.dirname(hisat2_index), exist_ok=True)
        steps.run("hisat2-build", ["hisat2-build", "-p", str(a.threads), "-q", genome, hisat2_index],
                  [hisat2_index + ".1.ht2"], inputs=[genome])
    # Reads come from every transcript of the complete annotation, and so does the truth.
    transcripts = h.sim.read_gtf(annotation)
    index = h.TranscriptIndex(transcripts)
    lib0 = h.Library()
    true_fzm = os.path.join(work, "fzm.true.txt")
    steps.call("true fragment sizes", lambda: h.write_fzm(true_fzm, lib0), [true_fzm],
               params=[lib0.fragment_mean, lib0.fragment_sd, lib0.read_length])

    designs = {}  # (scenario, depth label, pairs, replicates) -> list of (methods, n, positives) per study
    notes = []
    names = {c: ["%s%d" % (c, r + 1) for r in range(REPLICATES)] for c in CONDITIONS}
    for study in range(a.studies):
        seed = a.seed * 100 + study
        cond, spread, moved = design_study(transcripts, roads["complete"][2], seed)
        # The true change of every event of each scenario: between the conditions' ratios.
        truth = {}
        for sc, _ in SCENARIOS:
            truth[sc] = {}
            for e in roads[sc][2]:
                pa, pb = psi_of(e, index, cond["A"]), psi_of(e, index, cond["B"])
                truth[sc][e.name] = None if pa is None or pb is None else pb - pa
        notes.append("study %d: %d of %d genes move a transcript; events with a true change of %.1f or more: %s"
                     % (study + 1, len(moved), len({tx.gene_id for tx in transcripts}), MIN_CHANGE,
                        ", ".join("%d of %d (%s)" % (sum(1 for v in truth[sc].values() if v is not None and
                                                         abs(v) >= MIN_CHANGE), len(truth[sc]), sc)
                                  for sc, _ in SCENARIOS)))
        for depth_label, pairs in zip(("low", "high"), a.depths):
            where = "s%d-%s" % (study + 1, depth_label)
            folder = os.path.join(work, where)
            os.makedirs(folder, exist_ok=True)
            reads, abundance = {}, {}
            for c in CONDITIONS:
                for r, s in enumerate(names[c]):
                    abundance[s] = ab = sample_abundance(transcripts, cond[c], spread, seed, s)
                    ab_path = os.path.join(folder, s + ".abundance.tsv")
                    steps.call("%s/%s abundance" % (where, s), lambda: write_abundance(ab_path, transcripts, ab),
                               [ab_path], params=[seed, s, CHANGED_SHARE, LOG_FACTORS, SPREAD_MEDIAN, SPREAD_SD, "forms"])
                    lib = h.Library(pairs=pairs, seed=seed * 10 + CONDITIONS.index(c) * REPLICATES + r + 1,
                                    abundance=ab_path)
                    reads[s] = (lib, h.simulate_reads(steps, genome, annotation, folder, lib, a.threads,
                                                      label="%s/%s reads" % (where, s), prefix=s + ".reads"))
            for sc, _ in SCENARIOS:
                db, peers, events, ann = roads[sc]
                out_dir = os.path.join(work, "%s-%s" % (where, sc))
                os.makedirs(out_dir, exist_ok=True)
                per_sample = {}
                for s, (lib, rd) in reads.items():
                    per_sample[s] = {"true": psi_of_all(events, index, abundance[s])}
                    if "forms" in a.roads:
                        run = h.quillon_sample(steps, tools, out_dir, db, rd, lib, true_fzm, sample=s + ".")
                        ratio = h.read_ratio(run["ratio"])
                        psi, _ = h.read_psi(run["psi"])
                        per_sample[s].update({
                            "prefix": run["ratio"][:-len(".ratio")],
                            "ratio_ml": {k: h.number_or_none(v[1]) for k, v in ratio.items()},
                            "psi": {k: v["estimate"] for k, v in psi.items()},
                        })
                    if "genome" in a.roads:
                        bam = align_genome(steps, a, hisat2_index, sites[sc], out_dir, "%s-%s/%s" % (where, sc, s), rd)
                        g = genome_sample(steps, gtools, out_dir, s, db, ann, bam, lib)
                        per_sample[s]["genome"] = g
                        for kind, key in (("junctions", "psi hisat2"), ("tx", "psi hisat2 tx")):
                            psi, _ = h.read_psi(g[kind] + ".psi")
                            per_sample[s][key] = {k: v["estimate"] for k, v in psi.items()}
                    squant = os.path.join(out_dir, s + ".salmon")
                    sver = os.path.join(peers["salmon_index"], "versionInfo.json")
                    steps.run("%s-%s/%s/salmon quant" % (where, sc, s),
                              ["salmon", "quant", "-i", peers["salmon_index"], "-l", "A", "-1", rd["end1"],
                               "-2", rd["end2"], "-p", str(a.threads), "-o", squant],
                              [os.path.join(squant, "quant.sf")], inputs=[sver, rd["end1"], rd["end2"]])
                    tpm = h.read_quant(os.path.join(squant, "quant.sf"))
                    per_sample[s]["salmon"] = {e.name: h.peer_ratio(e, tpm) for e in events}
                # Each road's runs into quillon.diff, at its defaults and with the looser calls.
                prefixes = {}
                if "forms" in a.roads:
                    prefixes[""] = {s: per_sample[s]["prefix"] for s in per_sample}
                if "genome" in a.roads:
                    prefixes[" hisat2"] = {s: per_sample[s]["genome"]["junctions"] for s in per_sample}
                    prefixes[" hisat2 tx"] = {s: per_sample[s]["genome"]["tx"] for s in per_sample}
                for reps in (REPLICATES, 2):
                    sa, sb = names["A"][:reps], names["B"][:reps]
                    diffs = {}
                    for road, runs in prefixes.items():
                        for loose in (False, True):
                            label = "quillon.diff%s%s" % (road, " " + LOOSE_LABEL if loose else "")
                            out = os.path.join(out_dir, "diff%d%s%s" % (reps, road.replace(" ", "-"),
                                                                        "-loose" if loose else ""))
                            argv = [diff_bin, "-t", str(a.threads), "-o", out, "--a"] + [runs[s] for s in sa] + \
                                ["--b"] + [runs[s] for s in sb] + (LOOSE if loose else [])
                            steps.run("%s-%s/%s %d+%d" % (where, sc, label, reps, reps), argv, [out + ".diff.tsv"],
                                      inputs=[runs[s] + ".psi" for s in sa + sb] + [diff_bin])
                            diffs[label] = read_table(out + ".diff.tsv")
                    sources = {}
                    if "forms" in a.roads:
                        sources.update({"t-test ratio_ml": "ratio_ml", "t-test .psi": "psi"})
                    if "genome" in a.roads:
                        sources.update({"t-test .psi hisat2": "psi hisat2", "t-test .psi hisat2 tx": "psi hisat2 tx"})
                    sources.update({"t-test salmon": "salmon", "t-test true ratios": "true"})
                    scored = score_design(events, truth[sc], sa, sb, per_sample, diffs, sources,
                                          os.path.join(out_dir, "diff%d.joined.tsv" % reps))
                    designs.setdefault((sc, depth_label, pairs, reps), []).append(scored)

    print("quillon.diff on simulated studies: r-bioc-ballgown hg19_genes_small.gtf, %d stud%s; per study %d%% of "
          "the genes with events move one transcript of an event's form by a log factor of %s in condition B; "
          "replicates' spread per gene log-normal around %.2f (log abundance sd); change of interest %.1f"
          % (a.studies, "y" if a.studies == 1 else "ies", round(100 * CHANGED_SHARE),
             "/".join("%g" % f for f in LOG_FACTORS), SPREAD_MEDIAN, MIN_CHANGE))
    for line in notes:
        print("  " + line)
    for sc, title in SCENARIOS:
        print("\n=== %s" % title)
        for (_, depth_label, pairs, reps), studies in sorted(((k, v) for k, v in designs.items() if k[0] == sc),
                                                             key=lambda kv: (kv[0][2], -kv[0][3])):
            n = sum(s[1] for s in studies)
            pos = sum(s[2] for s in studies)
            print("\n== %s, %s coverage (%d pairs per sample), %d replicates per condition: %d events, %d changing "
                  "by %.1f or more" % (sc, depth_label, pairs, reps, n, pos, MIN_CHANGE))
            print("%-36s %8s %9s %6s %6s %6s %6s %6s %8s %8s %9s %20s %20s" % (
                "", "AUC by p", "by change", "best", "calls", "FDR", "sens", "BH10", "BH FDR", "BH sens",
                "head@0.10", "cut@0.10 sens (cut)", "BH cut@0.10"))
            for label in studies[0][0]:
                ms = [s[0][label] for s in studies]
                a_p = auc([x for m in ms for x in m.by_p])
                a_c = auc([x for m in ms for x in m.by_change])
                calls = sum(m.calls for m in ms)
                true_calls = sum(m.true_calls for m in ms)
                fdr = 1 - true_calls / calls if calls else None
                bh = [""] * 3
                cut, bh_cut = "", ""
                if ms[0].bh is None:
                    # quillon.diff's calls by prob alone: the lowest prob whose calls hold the rate.
                    c = cut_at_fdr([(-r[0], r[2]) for m in ms for r in m.ranked if r[0] > -1], pos, FDR_TARGET)
                    cut = "%s (%s)" % (h.fmt(c[0]), "prob %s" % h.fmt(-c[1]) if c[1] is not None else "none")
                else:
                    # The t-tests' calls with a change of 0.1 or more, cut by p and by the
                    # adjusted p of their own study.
                    c = cut_at_fdr([(t[0], t[3]) for m in ms for t in m.bh if abs(t[1]) >= MIN_CHANGE], pos,
                                   FDR_TARGET)
                    cut = "%s (%s)" % (h.fmt(c[0]), "p %.2g" % c[1] if c[1] is not None else "none")
                    c = cut_at_fdr([(q, t[3]) for m in ms for t, q in zip(m.bh, bh_adjusted([t[0] for t in m.bh]))
                                    if abs(t[1]) >= MIN_CHANGE], pos, FDR_TARGET)
                    bh_cut = "%s (%s)" % (h.fmt(c[0]), "q %.2g" % c[1] if c[1] is not None else "none")
                if ms[0].bh is not None:
                    got = [bh_calls(m.bh, FDR_TARGET) for m in ms]
                    bc, br = sum(g[0] for g in got), sum(g[1] for g in got)
                    bh = ["%d" % bc, h.fmt(1 - br / bc if bc else None), h.fmt(br / pos if pos else None)]
                # The better ranking's head: quillon.diff by prob, a t-test by the size of its change.
                head = best_head([x for m in ms for x in m.ranked], pos, FDR_TARGET)
                tx = sum(m.on_transcripts for m in ms)
                print("%-36s %8s %9s %6s %6d %6s %6s %6s %8s %8s %9s %20s %20s%s" % (
                    label, h.fmt(a_p), h.fmt(a_c), h.fmt(max(a_p or 0, a_c or 0)), calls, h.fmt(fdr),
                    h.fmt(true_calls / pos if pos else None), bh[0], bh[1], bh[2], h.fmt(head), cut, bh_cut,
                    "   (%d events on the transcript estimate)" % tx if tx else ""))
    print("\n(quillon.diff's AUC by prob in the first column, by the size of its change in the second; the "
          "t-tests' by p-value and by the size of the mean change; best: the better of the two; BH10: the t-test's "
          "calls at Benjamini-Hochberg's adjusted p <= 0.10 and a change of 0.1 or more; head@0.10: the sensitivity "
          "of the longest head of the ranking by prob (quillon.diff) or by change (t-tests) whose observed FDR is at "
          "most 0.10; cut@0.10: the sensitivity at the loosest cut whose calls hold an observed FDR of at most 0.10, "
          "quillon.diff's by prob, the t-tests' by p with a change of 0.1 or more, and in BH cut@0.10 by "
          "Benjamini-Hochberg's adjusted p of each study)")
    print("\nrun times (%d threads)" % a.threads)
    for line in steps.table()[-1:]:
        print(line)
    return 0


def psi_of_all(events, index, abundance):
    return {e.name: psi_of(e, index, abundance) for e in events}


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (h.RoadError, h.sim.Failure) as e:
        sys.stderr.write("diff_evaluate.py: %s\n" % e)
        sys.exit(1)
