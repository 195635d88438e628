#!/usr/bin/env python3
"""A prior learned from a first run, against the densities the ratios were drawn from.

example/simulate.py draws the inclusion ratio of every event from a density of its type (CA, CS,
IR, AA, AD, ME; each a mixture of a Beta shape of its own and of events near 0 and near 1), and
reads from its forms. The road:

  quillon.estimate          a first run without a prior, with its likelihood file (--likelihood)
  quillon.prior             the prior densities learned from it by empirical Bayes
  quillon.estimate -b       once with the learned prior, once with the true densities

Checks: each learned column is close to the true density of its type (Kolmogorov-Smirnov
distance, the largest difference of the two distribution functions on the grid, below 0.08) and
closer to it than to the density of any other type; ratio_map with the learned prior is as
accurate as with the true densities (mean absolute error at most 0.005 more), for events with
few reads (under 20 pairs) and with many, and for events without any read (whose ratio_map is
the top of the prior: the end where more of the type's events lie), and never less accurate than
ratio_ml by more than 0.005.

  prior_road.py --estimate BIN --prior BIN --work DIR [--events N --pairs N]

Exit status 0 when every check passes, 1 when one fails.
"""

import argparse
import importlib.util
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
COLUMNS = ("CA", "AD", "AA", "IR", "CS")
FEW = 20  # pairs: events below have few reads
KS_MAX = 0.08
MAE_SLACK = 0.005
ML_SLACK = 0.005


def load_simulator():
    found = importlib.util.spec_from_file_location("simulate", os.path.join(HERE, "..", "example", "simulate.py"))
    sim = importlib.util.module_from_spec(found)
    found.loader.exec_module(sim)
    return sim


def true_columns(sim):
    """The true density of each column at i * 0.001: that of its type, with ME in CA in the
    proportion in which the simulator makes the two types."""
    weight = dict(zip(sim.TYPES, sim.TYPE_WEIGHTS))
    cols = {}
    for c in COLUMNS:
        members = ("CA", "ME") if c == "CA" else (c,)
        total = sum(weight[t] for t in members)
        cols[c] = [sum(weight[t] * sim.psi_density(t, i * 0.001) for t in members) / total for i in range(1000)]
    return cols


def cdf(density):
    out, acc = [], 0.0
    total = sum(density)
    for d in density:
        acc += d / total
        out.append(acc)
    return out


def ks(a, b):
    return max(abs(x - y) for x, y in zip(cdf(a), cdf(b)))


def read_ratios(path):
    out = {}
    with open(path) as f:
        for line in f:
            cols = line.split("\t")
            out[cols[0]] = (float(cols[1]), float(cols[2]))
    return out


def events_without_reads(lik):
    """The events that no read was put on (reads of other events can be): their likelihood lines
    in the .lik file hold no read."""
    without = set()
    with open(lik) as f:
        next(f)
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if cols[4] == "0" and cols[5] == "0" and cols[6] == ".":
                without.add(cols[0])
    return without


def run(cmd, work):
    print("+ " + " ".join(cmd), flush=True)
    return subprocess.Popen(cmd, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def wait(proc, name):
    err = proc.communicate()[1]
    if proc.returncode != 0:
        sys.stderr.write(err)
        raise SystemExit("FAIL: %s exited with status %d" % (name, proc.returncode))
    return err


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--estimate", required=True)
    p.add_argument("--prior", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--events", type=int, default=8000)
    p.add_argument("--pairs", type=int, default=300000)
    p.add_argument("--jobs", type=int, default=4)
    a = p.parse_args()
    estimate, prior = os.path.abspath(a.estimate), os.path.abspath(a.prior)
    work = a.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    sim = load_simulator()
    subprocess.run([sys.executable, os.path.join(HERE, "..", "example", "simulate.py"), "--events", str(a.events),
                    "--pairs", str(a.pairs), "--jobs", str(a.jobs), "--out", "sim"], cwd=work, check=True)
    truth_cols = true_columns(sim)
    with open(os.path.join(work, "true.irm"), "w") as f:
        f.write("#" + "\t".join(COLUMNS) + "\n")
        for i in range(1000):
            f.write("\t".join("%.10g" % truth_cols[c][i] for c in COLUMNS) + "\n")

    inputs = ["-d", "sim/txdb.bed", "-f", "sim/fzm.txt", "-1", "sim/reads_1.txt", "-2", "sim/reads_2.txt"]
    first = run([estimate] + inputs + ["-o", "first", "--likelihood"], work)
    with_true = run([estimate] + inputs + ["-b", "true.irm", "-o", "with_true"], work)
    wait(first, "quillon.estimate")
    sys.stdout.write(wait(run([prior, "-o", "learned.irm", "first"], work), "quillon.prior"))
    learned_run = run([estimate] + inputs + ["-b", "learned.irm", "-o", "with_learned"], work)
    wait(with_true, "quillon.estimate -b true.irm")
    wait(learned_run, "quillon.estimate -b learned.irm")
    failures = []

    learned = {c: [] for c in COLUMNS}
    with open(os.path.join(work, "learned.irm")) as f:
        header = f.readline().rstrip("\n")
        if header != "#" + "\t".join(COLUMNS):
            failures.append("IRM header '%s'" % header)
        for line in f:
            for c, v in zip(COLUMNS, line.split("\t")):
                learned[c].append(float(v))
    print("Kolmogorov-Smirnov distance of each learned column to the true densities:")
    print("%-8s" % "learned" + "".join("%8s" % c for c in COLUMNS))
    for c in COLUMNS:
        d = {o: ks(learned[c], truth_cols[o]) for o in COLUMNS}
        print("%-8s" % c + "".join("%8.3f" % d[o] for o in COLUMNS))
        if len(learned[c]) != 1000 or min(learned[c]) <= 0:
            failures.append("column %s: %d entries, smallest %g" % (c, len(learned[c]), min(learned[c])))
        area = sum(learned[c]) * 0.001
        if abs(area - 1) > 1e-6:
            failures.append("column %s integrates to %.6f" % (c, area))
        if d[c] >= KS_MAX:
            failures.append("column %s: distance %.3f to its true density (at most %.2f)" % (c, d[c], KS_MAX))
        nearest = min(COLUMNS, key=lambda o: d[o])
        if nearest != c:
            failures.append("column %s is nearer the true density of %s" % (c, nearest))

    truth = {}
    with open(os.path.join(work, "sim", "truth.tsv")) as f:
        next(f)
        for line in f:
            name, psi, pairs = line.split()
            truth[name] = (float(psi), int(pairs))
    base = read_ratios(os.path.join(work, "first.ratio"))
    by_true = read_ratios(os.path.join(work, "with_true.ratio"))
    by_learned = read_ratios(os.path.join(work, "with_learned.ratio"))
    print("mean absolute error against the simulated ratio:")
    print("%-22s %6s %9s %14s %17s" % ("events", "number", "ratio_ml", "map, learned", "map, true density"))
    without = events_without_reads(os.path.join(work, "first.lik"))
    groups = (("without any read", lambda n, pairs: n in without),
              ("few reads (1-19 pairs)", lambda n, pairs: 1 <= pairs < FEW),
              ("many (20 pairs or more)", lambda n, pairs: pairs >= FEW))
    for label, member in groups:
        names = [n for n, (_, pairs) in truth.items() if member(n, pairs)]
        mae = [sum(abs(r[n][k] - truth[n][0]) for n in names) / len(names)
               for r, k in ((base, 0), (by_learned, 1), (by_true, 1))]
        print("%-22s %6d %9.4f %14.4f %17.4f" % (label, len(names), mae[0], mae[1], mae[2]))
        if mae[1] > mae[2] + MAE_SLACK:
            failures.append("%s: ratio_map with the learned prior %.4f, with the true densities %.4f" % (
                label, mae[1], mae[2]))
        if mae[1] > mae[0] + ML_SLACK:
            failures.append("%s: ratio_map with the learned prior %.4f, ratio_ml %.4f" % (label, mae[1], mae[0]))
    for msg in failures:
        print("FAIL: " + msg)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
