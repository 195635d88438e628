#!/usr/bin/env python3
"""ratio_map with a prior learned by empirical Bayes, beside the kernel density of ratio_ml, the
true densities and ratio_ml, per coverage bin, on events simulated with per-type ratio mixtures.

example/simulate.py draws each event's ratio from its type's density and reads from its forms;
a first quillon.estimate --likelihood run; quillon.prior on its likelihoods (empirical Bayes) and
on its ratio and counts files alone (the kernel density); quillon.estimate -b with each and with
the true densities. Prints the mean absolute error against the simulated ratio per bin of the
event's simulated pairs, the size of the likelihood file and the time of quillon.prior.

  bench/prior_eb.py [--bin DIR] [--work DIR] [--events N] [--pairs N] [--seeds N ...] [--smooth W]
"""

import argparse
import importlib.util
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BINS = ((0, 0), (1, 4), (5, 9), (10, 19), (20, 49), (50, 99), (100, None))
# Events of no simulated pair split by whether any read lies on them: reads of other events can
# (mapped there as an aligner's extra hits). Without any, ratio_map is the top of the prior.
SPLIT = ("0, no read", "0, others' reads")


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def run(cmd, cwd):
    started = time.time()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        raise SystemExit("%s exited with status %d" % (cmd[0], r.returncode))
    return time.time() - started, r.stderr


def one_seed(a, seed, road):
    work = os.path.join(a.work, "seed%d" % seed)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    sim = road.load_simulator()
    subprocess.run([sys.executable, os.path.join(HERE, "..", "example", "simulate.py"), "--events", str(a.events),
                    "--pairs", str(a.pairs), "--jobs", str(a.jobs), "--seed", str(seed), "--out", "sim"],
                   cwd=work, check=True, stdout=subprocess.DEVNULL)
    cols = road.true_columns(sim)
    with open(os.path.join(work, "true.irm"), "w") as f:
        f.write("#" + "\t".join(road.COLUMNS) + "\n")
        for i in range(1000):
            f.write("\t".join("%.10g" % cols[c][i] for c in road.COLUMNS) + "\n")
    est = os.path.join(a.bin, "quillon.estimate")
    prior = os.path.join(a.bin, "quillon.prior")
    inputs = [est, "-d", "sim/txdb.bed", "-f", "sim/fzm.txt", "-1", "sim/reads_1.txt", "-2", "sim/reads_2.txt",
              "-t", str(a.jobs)]
    run(inputs + ["-o", "first", "--likelihood"], work)
    for ext in ("ratio", "nums", "run"):  # the same run without its likelihood file: the kernel density
        shutil.copy(os.path.join(work, "first." + ext), os.path.join(work, "plain." + ext))
    t_eb, _ = run([prior, "-t", str(a.jobs), "-o", "eb.irm", "first"] + (["-w", a.smooth] if a.smooth else []), work)
    t_kde, _ = run([prior, "-o", "kde.irm", "plain"], work)
    for name in ("eb", "kde", "true"):
        run(inputs + ["-b", name + ".irm", "-o", "with_" + name], work)
    truth = {}
    with open(os.path.join(work, "sim", "truth.tsv")) as f:
        next(f)
        for line in f:
            name, psi, pairs = line.split()
            truth[name] = (float(psi), int(pairs))
    res = {"ml": {n: v[0] for n, v in road.read_ratios(os.path.join(work, "first.ratio")).items()}}
    for name in ("kde", "eb", "true"):
        res[name] = {n: v[1] for n, v in road.read_ratios(os.path.join(work, "with_%s.ratio" % name)).items()}
    without = road.events_without_reads(os.path.join(work, "first.lik"))
    return truth, res, without, os.path.getsize(os.path.join(work, "first.lik")), t_eb, t_kde


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bin", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--work", default="/tmp/quillon-prior-eb")
    p.add_argument("--events", type=int, default=8000)
    p.add_argument("--pairs", type=int, default=300000)
    p.add_argument("--seeds", type=int, nargs="+", default=[20240607])
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--smooth", help="quillon.prior -w (default: its own)")
    a = p.parse_args()
    road = load("prior_road", os.path.join(HERE, "..", "tests", "prior_road.py"))
    rows = {b: {k: [] for k in ("ml", "kde", "eb", "true")} for b in BINS + SPLIT}
    for seed in a.seeds:
        truth, res, without, size, t_eb, t_kde = one_seed(a, seed, road)
        print("seed %d: %d events, %d pairs; likelihood file %.1f MB (%.0f bytes per event); quillon.prior %.2f s "
              "by empirical Bayes on %d threads, %.2f s as a kernel density"
              % (seed, a.events, a.pairs, size / 1e6, size / a.events, t_eb, a.jobs, t_kde))
        for name, (psi, pairs) in truth.items():
            bins = [b for b in BINS if pairs >= b[0] and (b[1] is None or pairs <= b[1])]
            if pairs == 0:
                bins.append(SPLIT[0] if name in without else SPLIT[1])
            for b in bins:
                for k in rows[b]:
                    rows[b][k].append(abs(res[k][name] - psi))
    print("mean absolute error against the simulated ratio, by the event's simulated pairs")
    print("%-17s %7s %9s %12s %12s %12s %10s" % ("pairs", "events", "ratio_ml", "map, kernel", "map, EB",
                                                 "map, true", "EB - true"))
    for b in BINS[:1] + SPLIT + BINS[1:]:
        r = rows[b]
        n = len(r["ml"])
        if n == 0:
            continue
        m = {k: sum(v) / n for k, v in r.items()}
        if isinstance(b, str):
            label = b
        else:
            label = "%d" % b[0] if b[1] == b[0] else ("%d+" % b[0] if b[1] is None else "%d-%d" % b)
        print("%-17s %7d %9.4f %12.4f %12.4f %12.4f %+10.4f" % (label, n, m["ml"], m["kde"], m["eb"], m["true"],
                                                                m["eb"] - m["true"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
