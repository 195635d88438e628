#!/usr/bin/env python3
"""How close quillon's inclusion ratios come to the truth on real gene structures, beside salmon
and kallisto, with a complete annotation and with one that lacks a fifth of the transcripts of
multi-isoform genes.

  evaluate.py [--work DIR] [--pairs N] [--quick] [-t N] [--bin DIR] [--expression tpm|lognormal]
              [--drop FRACTION] [--seed N] [--reuse] [--deb FILE]

The road: the small human annotation of Debian's r-bioc-ballgown (its .deb unpacked, not
installed), a random genome for it (simulate_rnaseq.py genome --compact), read pairs from all its
transcripts at the expression levels ballgown ships (TPM of tiny.isoforms.results) or log-normal
ones (simulate_rnaseq.py reads); then per scenario quillon.events, bowtie2-build, bowtie2 -k 20 |
quillon.sam2map, quillon.estimate (with --psi and the fragment sizes of quillon.sam2map --fzm
when the programs have them), and salmon and kallisto on the transcripts of the same annotation.

The truth of an event is the molecule share of the simulated transcripts that hold its long form
among those that hold either form, found by matching the forms against the exons of every
transcript reads were drawn from, listed by the annotation or not. A peer's ratio is the TPM share
of the event's long-form transcripts among its long- and short-form ones, as the annotation lists
them.

Prints, per scenario, the mean absolute error and Pearson's correlation against the truth of
ratio_ml (.ratio column 2), of the .psi estimate when there is one, of salmon and of kallisto:
over all events with a truth, by event type, and by the event's fragments (those drawn from its
long- and short-form transcripts that share a base with the form on them); the share of .psi
intervals that hold the truth; and the time of every step. Writes WORK/SCENARIO/events.joined.tsv,
one line per event with the truth, every estimate and where the event's reads come from.

Exit status 0 when the table is printed, 1 when a step fails, 77 when a program is missing.
"""

import argparse
import os
import sys

import harness as h

SCENARIOS = (("complete", "complete annotation"),
             ("reduced", "a fifth of the multi-isoform genes' transcripts missing"))


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", default="/tmp/quillon-road", help="work folder (default %(default)s)")
    p.add_argument("--pairs", type=int, help="read pairs (default 2000000, 50000 with --quick)")
    p.add_argument("--quick", action="store_true",
                   help="a smoke run: 50,000 pairs (unless --pairs is given), to check the road end to end")
    p.add_argument("-t", "--threads", type=int, default=8,
                   help="threads of the simulator, bowtie2, salmon and kallisto (default %(default)s)")
    p.add_argument("--bin", default=os.path.join(h.ROOT, "build"),
                   help="folder of the quillon programs (default %(default)s)")
    p.add_argument("--expression", choices=("tpm", "lognormal"), default="tpm",
                   help="transcript abundances: ballgown's TPM or log-normal (default %(default)s)")
    p.add_argument("--drop", type=float, default=0.2,
                   help="share of the multi-isoform genes' transcripts the reduced annotation lacks "
                        "(default %(default)s)")
    p.add_argument("--seed", type=int, default=1, help="seed of genome, reads and dropped transcripts")
    p.add_argument("--reuse", action="store_true",
                   help="keep what an earlier run in --work made from the same inputs")
    p.add_argument("--deb", help="the r-bioc-ballgown .deb (default: apt-get download)")
    p.add_argument("--diagnose", action="store_true",
                   help="also judge every hit by where its read was drawn, and estimate again "
                        "without the misplaced ones and without reads of other transcripts")
    a = p.parse_args(argv)
    if a.pairs is None:
        a.pairs = 50000 if a.quick else 2000000
    if a.pairs < 1 or a.threads < 1 or not 0.0 <= a.drop < 1.0:
        p.error("--pairs and --threads must be at least 1, --drop in [0, 1)")
    return a


# ------------------------------------------------------------------------------------ joining

class Row:
    """One event of one scenario: its truth and every estimate."""
    __slots__ = ("event", "truth", "est", "ratio", "psi", "hits")


def join(events, truth_of, ratio, psi, peers):
    rows = []
    for e in events:
        r = Row()
        r.event, r.truth = e, truth_of[e.name]
        r.ratio = ratio.get(e.name)
        r.hits = None
        r.psi = psi.get(e.name) if psi is not None else None
        r.est = {"ratio_ml": h.number_or_none(r.ratio[1]) if r.ratio else None}
        if psi is not None:
            r.est["psi"] = r.psi["estimate"] if r.psi else None
        for peer, tpm in peers.items():
            r.est[peer] = h.peer_ratio(e, tpm)
        rows.append(r)
    return rows


def write_joined(path, rows, estimators, psi_header):
    extra_psi = psi_header[2:]  # the estimate itself is the psi column
    head = ["name", "type", "gene_id", "chrom", "strand", "block1", "block2", "block3",
            "long_length", "short_length", "truth", "long_abundance", "short_abundance",
            "fragments", "fragments_inside", "tx_fragments", "other_fragments", "other_middle",
            "long_tx", "short_tx", "unlisted_long", "unlisted_short", "listed_long", "listed_short",
            "j12", "j23", "j13"] + estimators + ["psi:" + c for c in extra_psi]
    diagnosed = any(r.hits is not None for r in rows)
    if diagnosed:
        head += list(h.HIT_COLUMNS)
    lines = ["\t".join(head) + "\n"]
    ids = lambda xs: ",".join(xs) if xs else "."
    for r in rows:
        e, t = r.event, r.truth
        jn = r.ratio[8:11] if r.ratio and len(r.ratio) >= 11 else ["NA"] * 3
        cols = [e.name, e.type, e.gene_id, e.chrom, e.strand] + \
               ["%d-%d" % b for b in e.blocks] + \
               [str(t.long_length), str(t.short_length), h.fmt(t.psi, "%.6f"),
                "%.6g" % t.long_abundance, "%.6g" % t.short_abundance,
                str(t.fragments), str(t.fragments_inside), str(t.tx_fragments),
                str(t.other_fragments), str(t.other_middle),
                ids(t.long_tx), ids(t.short_tx), ids(t.unlisted_long), ids(t.unlisted_short),
                ids(e.long_listed), ids(e.short_listed)] + jn + \
               [h.fmt(r.est.get(k), "%.6f") for k in estimators] + \
               [r.psi.get(c, "NA") if r.psi else "NA" for c in extra_psi]
        if diagnosed:
            cols += [str(getattr(r.hits, k)) if r.hits else "0" for k in h.HIT_COLUMNS]
        lines.append("\t".join(cols) + "\n")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.writelines(lines)
    os.replace(tmp, path)


# ------------------------------------------------------------------------------------ figures

def groups(rows):
    """(label, rows) for all events with a truth, by type, and by fragments."""
    have = [r for r in rows if r.truth.psi is not None]
    out = [("all", have)]
    for t in sorted({r.event.name[:2] for r in have}):
        out.append(("type " + t, [r for r in have if r.event.name[:2] == t]))
    for label, _, _ in h.FRAGMENT_BINS:
        out.append(("fragments " + label, [r for r in have if h.fragment_bin(r.truth.fragments) == label]))
    return out


def cell(rows, key):
    pairs = [(r.est[key], r.truth.psi) for r in rows if r.est.get(key) is not None]
    text = "%6s %6s" % (h.fmt(h.mae(pairs)), h.fmt(h.pearson(pairs), "%.2f"))
    missing = len(rows) - len(pairs)
    return text + ("  (%d NA)" % missing if missing else ""), missing


def coverage(rows):
    """Share of .psi intervals holding the truth, among the rows that have one."""
    inside = n = 0
    for r in rows:
        if r.psi and r.psi["low"] is not None and r.psi["high"] is not None:
            n += 1
            inside += r.psi["low"] <= r.truth.psi <= r.psi["high"]
    return inside, n


def cause_groups(rows):
    """(label, rows) by what may mislead the estimate: reads of other transcripts, misplaced
    hits, forms shorter than a mean fragment, none of these."""
    have = [r for r in rows if r.truth.psi is not None and r.hits is not None]
    other = lambda r: r.hits.other_hits > 0
    placed = lambda r: r.hits.false_hits > 0.01 * r.hits.hits
    short = lambda r: r.truth.short_length < FRAGMENT_MEAN[0]
    return [("all", have),
            ("other tx' reads", [r for r in have if other(r)]),
            ("misplaced >= 1%", [r for r in have if placed(r)]),
            ("short form < mean", [r for r in have if short(r)]),
            ("none of these", [r for r in have if not (other(r) or placed(r) or short(r))])]


def print_table(title, rows, estimators, out=sys.stdout, notes=True, by=None):
    have = [r for r in rows if r.truth.psi is not None]
    out.write("\n== %s: %d events, %d with a truth\n" % (title, len(rows), len(have)))
    if notes:
        out.write("   (an event without a truth: no molecules of a transcript holding either form)\n"
                  "   MAE and Pearson r against the truth; fragments = fragments drawn from the "
                  "event's long- and short-form transcripts that overlap the form on them\n")
    width = 22
    out.write("%-18s %7s  " % ("", "events") + "".join("%-*s" % (width, k) for k in estimators) + "\n")
    out.write("%-18s %7s  " % ("", "") + "".join("%-*s" % (width, "%6s %6s" % ("MAE", "r"))
                                               for _ in estimators) + "\n")
    for label, rs in (by or groups)(rows):
        if not rs:
            continue
        cells = [cell(rs, k)[0] for k in estimators]
        out.write("%-18s %7d  " % (label, len(rs)) + "".join("%-*s" % (width, c) for c in cells) + "\n")
    if "psi" in estimators:
        many = [r for r in have if r.truth.fragments >= 100]
        for label, rs in (("all events", have), (">= 100 fragments", many)):
            k, n = coverage(rs)
            out.write(".psi intervals holding the truth, %s: %s (%d of %d)\n"
                      % (label, h.fmt(k / n if n else None, "%.3f"), k, n))


def origin_notes(title, rows, run, diagnosed, out=sys.stdout):
    """A few counts of where the events' reads come from, to read the errors by."""
    have = [r for r in rows if r.truth.psi is not None]
    many = [r for r in have if r.truth.fragments >= 100]
    shares = lambda rs, f: sum(1 for r in rs if f(r))
    out.write("%s, events with a truth (>= 100 fragments): %d (%d)\n" % (title, len(have), len(many)))
    try:
        with open(run["sam2map_err"]) as f:
            for line in f:
                out.write("  " + line.strip() + "\n")
    except OSError:
        pass
    out.write("  paired placements quillon.estimate set aside for a fragment longer than the form: %d\n"
              % h.longer_than_form(run["estimate_err"]))
    if diagnosed:
        sums = lambda rs, k: sum(getattr(r.hits, k) for r in rs if r.hits)
        for label, rs in (("all", have), (">= 100 fragments", many)):
            hits = sums(rs, "hits")
            pc = lambda k: "%d (%.2f%%)" % (sums(rs, k), 100.0 * sums(rs, k) / max(hits, 1))
            out.write("  hits on the forms, events %s: %d; not at their true place %s, of them on a form that "
                      "cannot hold the read %s and with edit distance >= 3 %s; of pairs from other "
                      "transcripts %s; events with misplaced hits %d, with other transcripts' hits %d\n"
                      % (label, hits, pc("false_hits"), pc("off_form"), pc("false_edit3"), pc("other_hits"),
                         shares(rs, lambda r: r.hits and r.hits.false_hits),
                         shares(rs, lambda r: r.hits and r.hits.other_hits)))
    out.write("  with reads of other transcripts over their blocks: %d (%d)\n"
              % (shares(have, lambda r: r.truth.other_fragments), shares(many, lambda r: r.truth.other_fragments)))
    out.write("  of them over the middle block: %d (%d)\n"
              % (shares(have, lambda r: r.truth.other_middle), shares(many, lambda r: r.truth.other_middle)))
    out.write("  a form shorter than the mean fragment: %d (%d)\n"
              % (shares(have, lambda r: r.truth.short_length < FRAGMENT_MEAN[0]),
                 shares(many, lambda r: r.truth.short_length < FRAGMENT_MEAN[0])))
    out.write("  transcripts holding a form that the events table does not list: %d (%d)\n"
              % (shares(have, lambda r: r.truth.unlisted_long or r.truth.unlisted_short),
                 shares(many, lambda r: r.truth.unlisted_long or r.truth.unlisted_short)))
    odd = lambda r: (set(r.event.long_listed) - set(r.truth.long_tx)) or \
        (set(r.event.short_listed) - set(r.truth.short_tx))
    out.write("  listing a transcript that does not hold the form it is listed for: %d (%d); of all "
              "events: %d\n" % (shares(have, odd), shares(many, odd), shares(rows, odd)))


FRAGMENT_MEAN = [250.0]


# ------------------------------------------------------------------------------------ main

def main(argv=None):
    a = parse_args(argv)
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    tools = h.Tools(os.path.abspath(a.bin), a.threads)
    missing = tools.missing()
    if missing:
        sys.stderr.write("evaluate.py: not at hand: %s (build with cmake -DQUILLON_SAM2MAP=ON; "
                         "apt-get install bowtie2 salmon kallisto)\n" % ", ".join(missing))
        return 77
    steps = h.Steps(work, reuse=a.reuse)
    extdata = h.ballgown_extdata(steps, work, a.deb)
    annotation, genome = h.make_genome(steps, os.path.join(extdata, "hg19_genes_small.gtf.gz"), work, a.seed)
    reduced = os.path.join(work, "reduced.gtf")
    steps.call("reduced annotation", lambda: h.reduce_annotation(annotation, reduced, a.drop, a.seed),
               [reduced], inputs=[annotation], params=[a.drop, a.seed])
    lib = h.Library(pairs=a.pairs, seed=a.seed,
                    abundance=os.path.join(extdata, "tiny.isoforms.results.gz") if a.expression == "tpm" else None)
    FRAGMENT_MEAN[0] = lib.fragment_mean
    reads = h.simulate_reads(steps, genome, annotation, work, lib, a.threads)
    true_fzm = os.path.join(work, "fzm.true.txt")
    steps.call("true fragment sizes", lambda: h.write_fzm(true_fzm, lib), [true_fzm],
               params=[lib.fragment_mean, lib.fragment_sd, lib.read_length])

    runs = {}
    for sc, _ in SCENARIOS:
        folder = os.path.join(work, sc)
        ann = annotation if sc == "complete" else reduced
        runs[sc] = h.run_quillon(steps, tools, folder, ann, genome, reads, lib, true_fzm)
        runs[sc].update(h.run_peers(steps, tools, folder, ann, genome, reads))

    # The truth of every event, from the simulated molecules of all transcripts.
    known = {}

    def load_truth():
        transcripts = h.sim.read_gtf(annotation)
        index = h.TranscriptIndex(transcripts)
        simulated = h.read_simulated(reads["transcripts"])
        abundance = {t: v[0] for t, v in simulated.items()}
        tx_frags = {t: v[1] for t, v in simulated.items()}
        frags = h.FragmentIndex(reads["origins"])
        known["transcripts"] = transcripts
        for sc, _ in SCENARIOS:
            events = h.read_events(runs[sc]["events"])
            known[sc] = (events, {e.name: h.event_truth(e, index, abundance, frags, tx_frags) for e in events})

    steps.call("truth", load_truth, [], keep=False)

    if a.diagnose:
        for sc, _ in SCENARIOS:
            diagnose(steps, tools, lib, work, sc, runs[sc], known, reads)

    tables = {}

    def figures():
        for sc, _ in SCENARIOS:
            r = runs[sc]
            events, truth_of = known[sc]
            psi, psi_header = (h.read_psi(r["psi"]) if "psi" in r else (None, []))
            peers = {"salmon": h.read_quant(r["salmon"]), "kallisto": h.read_quant(r["kallisto"])}
            rows = join(events, truth_of, h.read_ratio(r["ratio"]), psi, peers)
            estimators = ["ratio_ml"] + (["psi"] if psi is not None else []) + ["salmon", "kallisto"]
            diag = []
            if a.diagnose:
                counts = h.read_hit_counts(r["hit_counts"])
                for variant in DIAGNOSIS_VARIANTS:
                    ratio = h.read_ratio(r["ratio_" + variant])
                    for row in rows:
                        got = ratio.get(row.event.name)
                        row.est["ml_" + variant] = h.number_or_none(got[1]) if got else None
                    diag.append("ml_" + variant)
                for row in rows:
                    row.hits = counts.get(row.event.name, h.HitCounts())
            write_joined(os.path.join(work, sc, "events.joined.tsv"), rows, estimators + diag, psi_header)
            tables[sc] = (rows, estimators, diag)

    steps.call("figures", figures, [], keep=False)

    print("quillon road: %s, %d read pairs of 2 x %d, fragments %.0f +- %.0f, %.1f%% errors, "
          "abundances %s; fragment sizes given to quillon.estimate: %s; %s"
          % ("r-bioc-ballgown hg19_genes_small.gtf", lib.pairs, lib.read_length, lib.fragment_mean,
             lib.fragment_sd, 100 * lib.error_rate,
             "ballgown tiny.isoforms.results TPM" if lib.abundance else "log-normal",
             "quillon.sam2map --fzm" if tools.has_fzm else "the simulated distribution",
             "with --psi" if tools.has_psi else "no .psi (quillon.estimate has no --psi)"))
    for sc, title in SCENARIOS:
        rows, estimators, _ = tables[sc]
        print_table(title, rows, estimators)
    if a.diagnose:
        print("\n== where ratio_ml's error comes from: quillon.estimate again on mapping files that keep")
        print("   true: only the hits at the place the read was drawn from (a perfect aligner)")
        print("   own:  of those, only the hits of pairs drawn from the event's own transcripts")
        for sc, title in SCENARIOS:
            rows, _, diag = tables[sc]
            print_table(title, rows, ["ratio_ml"] + diag, notes=False)
        print("\n== the same by what may mislead ratio_ml: hits of pairs from other transcripts; over 1% of")
        print("   the event's hits not at their true place; a short form shorter than the mean fragment")
        for sc, title in SCENARIOS:
            rows, estimators, diag = tables[sc]
            print_table(title, rows, ["ratio_ml"] + diag + estimators[1:], notes=False, by=cause_groups)
    print()
    for sc, title in SCENARIOS:
        origin_notes(title, tables[sc][0], runs[sc], a.diagnose)
    print("\nper-event tables: " + ", ".join(os.path.join(work, sc, "events.joined.tsv") for sc, _ in SCENARIOS))
    print("\nrun times (%d threads)" % a.threads)
    for line in steps.table():
        print(line)
    return 0


DIAGNOSIS_VARIANTS = ("true", "own")


def diagnose(steps, tools, lib, work, sc, run, known, reads):
    """Judges every hit of the scenario's mapping files by where its read was drawn, and runs
    quillon.estimate on the mapping files that keep only the hits at their true place, and only
    those of pairs from each event's own transcripts."""
    folder = os.path.join(work, sc, "diagnosis")
    os.makedirs(folder, exist_ok=True)
    paths = {v: (os.path.join(folder, v + "_1.txt"), os.path.join(folder, v + "_2.txt"))
             for v in DIAGNOSIS_VARIANTS}
    run["hit_counts"] = os.path.join(folder, "hits.tsv")

    def judge_all():
        events, truth_of = known[sc]
        judge = h.HitJudge(events, truth_of, known["transcripts"], reads["origins"], lib.read_length)
        h.write_hit_counts(run["hit_counts"], h.diagnose_mapping(judge, run["map1"], run["map2"], paths))

    steps.call(sc + "/diagnosis: judge hits", judge_all,
               [run["hit_counts"]] + [p for v in paths.values() for p in v],
               inputs=[run["map1"], run["map2"], run["events"], reads["origins"]])
    for v, (m1, m2) in paths.items():
        prefix = os.path.join(folder, v)
        steps.run(sc + "/diagnosis: estimate " + v,
                  [tools.estimate, "-s", str(lib.read_length), "-d", run["bed"], "-f", run["fzm"],
                   "-1", m1, "-2", m2, "-o", prefix], [prefix + ".ratio"],
                  inputs=[run["bed"], run["fzm"], m1, m2], stdout=prefix + ".stdout")
        run["ratio_" + v] = prefix + ".ratio"


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (h.RoadError, h.sim.Failure) as e:
        sys.stderr.write("evaluate.py: %s\n" % e)
        sys.exit(1)
