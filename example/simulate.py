#!/usr/bin/env python3
"""Simulate a small paired-end RNA-seq dataset with known inclusion ratios.

The output is a complete input set for quillon.estimate, plus the truth it
should recover:

  txdb.bed     event database, BED12, a long form NAME[L] (exons 1, 2, 3)
               and a short form NAME[S] (exons 1, 3) per event, both strands,
               event types CA, CS, IR, AA, AD, ME
  fzm.txt      fragment-size distribution: a header line, then line i+2 holds
               the probability of a fragment of exactly i bases
  irm.txt      priors on psi: a header line, then 1001 lines (psi = i/1000)
               of Beta densities in the column order CA, AD, AA, IR, CS
  reads_1.txt  mapped end 1 of every read pair, one pair per line
  reads_2.txt  mapped end 2, same line order
  truth.tsv    per event: name, true psi, number of simulated pairs

How reads are made.  Each event has exon sizes e1, e2, e3, a long form of
length L = e1+e2+e3 and a short form of length S = e1+e3, and a true psi
(the fraction of its transcripts that are long).  Events get uneven
expression (log-normal, some not expressed at all); every read pair picks
its event in proportion to expression.  The pair then comes from the long
form with probability phi = L*psi / (e2*psi + S), because the number of
fragments a transcript yields grows with its length.  Fragment length is
drawn from the fragment-size distribution (redrawn if it does not fit the
form or is shorter than a read), the start is uniform over the form, and
the two ends of read-size bases sit at the two ends of the fragment; which
one is end 1 is a coin flip.

An end inside exon 1 or exon 3 maps to both forms, an end touching exon 2
(or crossing into it) only to the long form, and an end across the
exon 1/exon 3 junction only to the short form.  Positions are 1-based on
the form's own sequence.  For minus-strand events the form sequences are
the reverse complement of the genome, as an aligner would see them, so
positions are mirrored and the alignment strand flips.  The hits of an end
are listed in random order.

Noise, all adjustable: a fraction of ends are unmapped (NM lines), some
mapped ends get extra spurious hits on random other events, and a few hits
name an event that is not in the database.

Run:
  python3 example/simulate.py --out example/data            # bundled example
  python3 example/simulate.py --events 50000 --pairs 10000000 \\
      --spurious-rate 0.5 --max-hits 4 --out /tmp/big          # benchmark size

The second line gives one to four hits per mapped end.  Read pairs are made
in chunks spread over worker processes (--jobs, default all cores); the
output is the same for any --jobs and deterministic for a given --seed and
set of options.
"""

import argparse
import bisect
import math
import multiprocessing
import os
import random
import sys
import time

TYPES = ("CA", "CS", "IR", "AA", "AD", "ME")
# Share of each event type in the database.
TYPE_WEIGHTS = (0.40, 0.10, 0.10, 0.15, 0.15, 0.10)
# Middle-exon size range per type: retained introns tend to be longer,
# alternative 5'/3' extensions shorter.
MIDDLE_SIZE = {"CA": (30, 200), "CS": (30, 200), "ME": (40, 200),
               "IR": (80, 200), "AA": (30, 120), "AD": (30, 120)}
# Beta(a, b) shape of psi per type.  Cassette exons are mostly included,
# retained introns mostly spliced out, the rest spread out.  The same shapes
# are written as the priors (ME has no prior column), so the prior file
# matches how the truth was drawn.
PSI_SHAPE = {"CA": (3.0, 1.2), "CS": (1.5, 1.5), "IR": (1.2, 3.5),
             "AA": (1.6, 2.2), "AD": (2.2, 1.6), "ME": (1.0, 1.0)}
# Column order of the prior file.
PRIOR_COLUMNS = ("CA", "AD", "AA", "IR", "CS")
PRIOR_FLOOR = 1e-6
HIT_PREFIX = "txdb/"
# Mismatch counts of a true alignment: mostly perfect matches.
MISMATCH_TABLE = "0" * 85 + "1" * 11 + "2" * 4


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Simulate a paired-end RNA-seq dataset over three-exon "
                    "splicing events with known inclusion ratios.")
    p.add_argument("--events", type=int, default=300,
                   help="number of events in the database (default 300)")
    p.add_argument("--pairs", type=int, default=12000,
                   help="number of read pairs (default 12000)")
    p.add_argument("--read-size", type=int, default=36,
                   help="length of each read end in bases (default 36)")
    p.add_argument("--seed", type=int, default=20240607,
                   help="random seed (default 20240607)")
    p.add_argument("--out", required=True, help="output directory")
    p.add_argument("--nm-rate", type=float, default=0.05,
                   help="probability that an end is unmapped (default 0.05)")
    p.add_argument("--spurious-rate", type=float, default=0.01,
                   help="probability that a mapped end gets extra hits on "
                        "random other events (default 0.01)")
    p.add_argument("--max-hits", type=int, default=4,
                   help="at most this many hits per mapped end once spurious "
                        "hits are added; true hits are always kept "
                        "(default 4)")
    p.add_argument("--unknown-rate", type=float, default=0.002,
                   help="probability that a mapped end gets an extra hit on "
                        "an event name absent from the database "
                        "(default 0.002)")
    p.add_argument("--frag-mean", type=float, default=200.0,
                   help="mean fragment length (default 200)")
    p.add_argument("--frag-sd", type=float, default=35.0,
                   help="sd of fragment length (default 35)")
    p.add_argument("--frag-max", type=int, default=500,
                   help="largest fragment length in fzm.txt (default 500)")
    p.add_argument("--unexpressed", type=float, default=0.08,
                   help="fraction of events with no reads at all "
                        "(default 0.08)")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                   help="worker processes; the output does not depend on "
                        "it (default: all cores)")
    p.add_argument("--expr-sigma", type=float, default=1.2,
                   help="sigma of the log-normal expression (default 1.2)")
    a = p.parse_args(argv)
    if a.events < 2:
        p.error("--events must be at least 2")
    if a.read_size < 1 or a.read_size > 75:
        # Exon 1 and 3 are at least 80 bases, so every form can hold a read
        # and every short form a fragment.
        p.error("--read-size must be in 1..75")
    if a.jobs < 1:
        a.jobs = 1
    if a.max_hits < 1:
        p.error("--max-hits must be at least 1")
    if a.frag_max < max(a.read_size, 160):
        p.error("--frag-max too small")
    return a


# ---------------------------------------------------------------- tables

def fragment_probs(mean, sd, max_len):
    """Discretised normal on 0..max_len.  Lengths more than four sd below the
    mean get probability zero, so very short fragments are impossible."""
    lo = max(1, int(math.floor(mean - 4 * sd)))
    w = [0.0] * (max_len + 1)
    for i in range(lo, max_len + 1):
        z = (i - mean) / sd
        w[i] = math.exp(-0.5 * z * z)
    total = sum(w)
    return [x / total for x in w]


def beta_density(x, a, b):
    # Evaluate just inside the ends, where a density can be infinite.
    x = min(max(x, 0.0005), 0.9995)
    lognorm = math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
    return math.exp(lognorm + (a - 1) * math.log(x) + (b - 1) * math.log1p(-x))


# The share of events drawn near 0 and near 1, and their Beta shapes.
NEAR_BOUNDS = ((0.10, (0.5, 40.0)), (0.10, (40.0, 0.5)))


def draw_psi(rng, etype):
    """Mostly the type's Beta shape; a tenth of events are almost always
    skipped and a tenth almost always included, which is common in real data
    and tests the estimator near the bounds."""
    u = rng.random()
    for share, (a, b) in NEAR_BOUNDS:
        if u < share:
            return rng.betavariate(a, b)
        u -= share
    a, b = PSI_SHAPE[etype]
    return rng.betavariate(a, b)


def psi_density(etype, x):
    """The density of psi that draw_psi draws from for the type, at x."""
    rest = 1.0 - sum(share for share, _ in NEAR_BOUNDS)
    return (sum(share * beta_density(x, a, b) for share, (a, b) in NEAR_BOUNDS)
            + rest * beta_density(x, *PSI_SHAPE[etype]))


def log_uniform_int(rng, lo, hi):
    return int(round(math.exp(rng.uniform(math.log(lo), math.log(hi)))))


def make_events(rng, n):
    """Events laid out left to right on a few chromosomes, named in that
    order.  Returns a list of dicts."""
    n_chrom = max(3, min(22, n // 2500 + 1))
    digits = max(5, len(str(n)))
    type_cum = [sum(TYPE_WEIGHTS[:i + 1]) for i in range(len(TYPES))]
    cursor = [rng.randint(10000, 50000) for _ in range(n_chrom)]
    events = []
    for k in range(n):
        c = k * n_chrom // n          # contiguous blocks per chromosome
        etype = rng.choices(TYPES, cum_weights=type_cum)[0]
        e1 = rng.randint(80, 300)
        lo, hi = MIDDLE_SIZE[etype]
        e2 = rng.randint(lo, hi)
        e3 = rng.randint(80, 300)
        i1 = log_uniform_int(rng, 100, 2000)
        i2 = log_uniform_int(rng, 100, 2000)
        start = cursor[c]
        end = start + e1 + i1 + e2 + i2 + e3
        cursor[c] = end + log_uniform_int(rng, 1000, 30000)
        events.append({
            "name": "%s_%0*d" % (etype, digits, k + 1),
            "type": etype,
            "chrom": "chr%d" % (c + 1),
            "start": start, "end": end,
            "strand": "+" if rng.random() < 0.5 else "-",
            "e1": e1, "e2": e2, "e3": e3, "i1": i1, "i2": i2,
            "psi": draw_psi(rng, etype),
        })
    return events


def expression_weights(rng, events, args):
    w = []
    for _ in events:
        if rng.random() < args.unexpressed:
            w.append(0.0)
        else:
            w.append(math.exp(rng.gauss(0.0, args.expr_sigma)))
    if sum(w) == 0.0:
        w[0] = 1.0
    return w


# ---------------------------------------------------------------- writers

def write_bed(path, events):
    out = []
    for ev in events:
        e1, e2, e3, i1, i2 = ev["e1"], ev["e2"], ev["e3"], ev["i1"], ev["i2"]
        s3 = e1 + i1 + e2 + i2
        common = (ev["chrom"], str(ev["start"]), str(ev["end"]))
        tail_l = ("3", "%d,%d,%d," % (e1, e2, e3), "0,%d,%d," % (e1 + i1, s3))
        tail_s = ("2", "%d,%d," % (e1, e3), "0,%d," % s3)
        for form, tail in (("L", tail_l), ("S", tail_s)):
            out.append("\t".join(common + (
                "%s[%s]" % (ev["name"], form), "0", ev["strand"],
                common[1], common[2], "0") + tail))
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def write_fzm(path, probs):
    with open(path, "w") as f:
        f.write("#fragment length probability\n")
        f.write("\n".join("%.8g" % p for p in probs) + "\n")


def write_irm(path):
    lines = ["#psi prior density\t" + "\t".join(PRIOR_COLUMNS)]
    for i in range(1001):
        x = i * 0.001
        vals = [max(beta_density(x, *PSI_SHAPE[t]), PRIOR_FLOOR)
                for t in PRIOR_COLUMNS]
        lines.append("\t".join("%.8g" % v for v in vals))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_truth(path, events, counts):
    lines = ["event\tpsi\tpairs"]
    for ev, n in zip(events, counts):
        lines.append("%s\t%.4f\t%d" % (ev["name"], ev["psi"], n))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------- reads

CHUNK = 100000     # read pairs per unit of work


def simulate_reads(rng, events, weights, frag_probs, args, path1, path2):
    """Write both mapping files; returns (pairs per event, stats).

    Pairs are made in chunks of CHUNK, each from its own generator seeded
    by --seed and the chunk number, so chunks can run in parallel worker
    processes and the files still come out the same for any --jobs."""
    r = args.read_size

    # Per-event constants, packed in a tuple for quick unpacking in the loop.
    table = []
    for ev in events:
        e1, e2, e3 = ev["e1"], ev["e2"], ev["e3"]
        L, S = e1 + e2 + e3, e1 + e3
        psi = ev["psi"]
        phi = L * psi / (e2 * psi + S)
        base = HIT_PREFIX + ev["name"]
        table.append((phi, L, S, e1, e2, e1 + e2, ev["strand"] == "-",
                      base + "[L]:", base + "[S]:"))

    cum_frag = []
    acc = 0.0
    for p in frag_probs:
        acc += p
        cum_frag.append(acc)
    cum_frag[-1] = 1.0 + 1e-12    # guard against rounding at the top end

    cum_w = []
    acc = 0.0
    for w in weights:
        acc += w
        cum_w.append(acc)

    # Read sequences are slices of one random pool: the bases carry no
    # information here, and slicing is far cheaper than drawing each base.
    pool = "".join(rng.choices("ACGT", k=(1 << 20) + r))

    global _CONTEXT
    _CONTEXT = (args, table, cum_frag, cum_w, pool)
    jobs = [(i, i * CHUNK, min(CHUNK, args.pairs - i * CHUNK))
            for i in range((args.pairs + CHUNK - 1) // CHUNK)]
    workers = min(args.jobs, len(jobs))

    counts = [0] * len(events)
    stats = {"ends": 2 * args.pairs, "nm": 0, "hits": 0}
    with open(path1, "w") as f1, open(path2, "w") as f2:
        if workers > 1:
            # Forked workers inherit the context above without pickling.
            ctx = multiprocessing.get_context("fork")
            with ctx.Pool(workers) as procs:
                _collect(procs.imap(_run_chunk, jobs), f1, f2, counts, stats)
        else:
            _collect(map(_run_chunk, jobs), f1, f2, counts, stats)
    return counts, stats


def _collect(results, f1, f2, counts, stats):
    for text1, text2, picks, n_nm, n_hits in results:
        f1.write(text1)
        f2.write(text2)
        for k in picks:
            counts[k] += 1
        stats["nm"] += n_nm
        stats["hits"] += n_hits


_CONTEXT = None


def _run_chunk(job):
    """Make the read pairs of one chunk: (lines of end 1, lines of end 2,
    event of each pair, unmapped ends, hits written)."""
    index, first, n_pairs = job
    args, table, cum_frag, cum_w, pool = _CONTEXT
    rng = random.Random("%d/reads/%d" % (args.seed, index))
    r = args.read_size
    n_events = len(table)
    digits = max(5, len(str(n_events)))
    pool_len = len(pool) - r

    rnd = rng.random
    bisect_right = bisect.bisect_right
    nm_rate = args.nm_rate
    spur_rate = args.spurious_rate
    unk_rate = args.unknown_rate
    max_hits = args.max_hits
    max_frag = len(cum_frag) - 1
    # Mismatch digit of a true alignment, and the MATCHFIELD (counts of hits
    # with 0, 1 and 2 mismatches) for one or two such hits.
    mm_tab = [int(c) for c in MISMATCH_TABLE]
    n_mm = len(mm_tab)
    match_field = [[None] + ["%d:%d:%d" % tuple(n if i == m else 0
                                               for i in range(3))
                             for n in (1, 2)] for m in range(3)]
    # Strand letter plus mismatch digit, indexed [mirrored][right end][mm].
    tags = [[[a + str(m) for m in range(3)] for a in "FR"],
            [[a + str(m) for m in range(3)] for a in "RF"]]
    spur_tags = tags[0]

    n_nm = 0
    n_hits = 0

    def end_line(head, k, ev, on_long, p, right):
        """The line of one read end of event k whose leftmost base is at
        1-based position p, in genomic order, on the form it was drawn from;
        right tells whether it is the fragment's right-hand end."""
        nonlocal n_nm, n_hits
        o = int(rnd() * pool_len)
        head += pool[o:o + r]
        if rnd() < nm_rate:
            n_nm += 1
            return head + "\tNM"
        phi, L, S, e1, e2, e12, minus, pre_l, pre_s = ev
        if on_long:
            if p + r - 1 <= e1:           # inside exon 1
                pl = ps = p
            elif p > e12:                 # inside exon 3
                pl, ps = p, p - e2
            else:                         # touches exon 2: long form only
                pl, ps = p, 0
        else:
            if p + r - 1 <= e1:
                pl = ps = p
            elif p > e1:
                pl, ps = p + e2, p
            else:                         # across exon 1/exon 3: short only
                pl, ps = 0, p
        if minus:
            # The aligner sees the reverse complement: mirror positions.
            if pl:
                pl = L - pl - r + 2
            if ps:
                ps = S - ps - r + 2
        m = mm_tab[int(rnd() * n_mm)]
        tag = tags[minus][right][m]
        if pl and ps:
            a = pre_l + str(pl) + tag
            b = pre_s + str(ps) + tag
            hit_list = [a, b] if rnd() < 0.5 else [b, a]
        elif pl:
            hit_list = [pre_l + str(pl) + tag]
        else:
            hit_list = [pre_s + str(ps) + tag]
        n = len(hit_list)
        if n < max_hits:
            spur = rnd() < spur_rate
            unknown = rnd() < unk_rate
            if spur or unknown:
                field = add_noise(k, hit_list, n, m, spur, unknown)
                n_hits += len(hit_list)
                return head + "\t" + field + "\t" + ",".join(hit_list)
        n_hits += n
        return head + "\t" + match_field[m][n] + "\t" + ",".join(hit_list)

    def add_noise(k, hit_list, n, m, spur, unknown):
        """Mix spurious hits (random other events and positions, one or two
        mismatches) and at times a hit on an unknown event into an end's
        hit list, up to max_hits in all; returns the MATCHFIELD.  Each new
        hit goes to a uniform random slot, which keeps the order a uniform
        random permutation without a separate shuffle."""
        mm = [0, 0, 0]
        mm[m] = n
        room = max_hits - n
        for _ in range(1 + int(rnd() * room) if spur else 0):
            j = int(rnd() * (n_events - 1))
            o = table[j + 1 if j >= k else j]     # any event but the true one
            if rnd() < 0.5:
                pre, flen = o[7], o[1]
            else:
                pre, flen = o[8], o[2]
            x = 1 if rnd() < 0.6 else 2
            mm[x] += 1
            hit_list.insert(int(rnd() * (len(hit_list) + 1)),
                            pre + str(1 + int(rnd() * (flen - r + 1)))
                            + spur_tags[int(rnd() * 2)][x])
        if unknown and len(hit_list) < max_hits:
            # An event the database does not know, e.g. from a newer build.
            t = TYPES[int(rnd() * len(TYPES))]
            fake = "%s%s_%0*d[%s]:%d%s1" % (
                HIT_PREFIX, t, digits, n_events + 1 + int(rnd() * n_events),
                "L" if rnd() < 0.5 else "S", 1 + int(rnd() * 200),
                "F" if rnd() < 0.5 else "R")
            hit_list.insert(int(rnd() * (len(hit_list) + 1)), fake)
            mm[1] += 1
        return "%d:%d:%d" % (mm[0], mm[1], mm[2])

    picks = rng.choices(range(n_events), cum_weights=cum_w, k=n_pairs)
    out1 = []
    out2 = []
    done = first
    for k in picks:
        done += 1
        ev = table[k]
        on_long = rnd() < ev[0]
        flen = ev[1] if on_long else ev[2]
        top = flen if flen < max_frag else max_frag
        while True:
            f = bisect_right(cum_frag, rnd())
            if r <= f <= top:
                break
        start = int(rnd() * (flen - f + 1))     # 0-based
        # A coin decides which end of the fragment is end 1.
        name = "r%d/" % done
        if rnd() < 0.5:
            out_l, out_r, mate_l, mate_r = out1, out2, "1\t", "2\t"
        else:
            out_l, out_r, mate_l, mate_r = out2, out1, "2\t", "1\t"
        out_l.append(end_line(name + mate_l, k, ev, on_long, start + 1, 0))
        out_r.append(end_line(name + mate_r, k, ev, on_long,
                              start + f - r + 1, 1))
    out1.append("")
    out2.append("")
    return "\n".join(out1), "\n".join(out2), picks, n_nm, n_hits


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    t0 = time.time()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(args.seed)

    events = make_events(rng, args.events)
    weights = expression_weights(rng, events, args)
    probs = fragment_probs(args.frag_mean, args.frag_sd, args.frag_max)

    write_bed(os.path.join(args.out, "txdb.bed"), events)
    write_fzm(os.path.join(args.out, "fzm.txt"), probs)
    write_irm(os.path.join(args.out, "irm.txt"))
    counts, stats = simulate_reads(
        rng, events, weights, probs, args,
        os.path.join(args.out, "reads_1.txt"),
        os.path.join(args.out, "reads_2.txt"))
    write_truth(os.path.join(args.out, "truth.tsv"), events, counts)

    mapped = stats["ends"] - stats["nm"]
    print("simulated %d events (%d with reads), %d pairs, %.1f%% ends "
          "unmapped, %.2f hits per mapped end, in %.1f s -> %s" % (
              len(events), sum(1 for c in counts if c), args.pairs,
              100.0 * stats["nm"] / max(stats["ends"], 1),
              stats["hits"] / max(mapped, 1), time.time() - t0, args.out))


if __name__ == "__main__":
    main()
