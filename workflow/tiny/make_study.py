#!/usr/bin/env python3
"""Makes the tiny study that the workflow runs on: a small genome and annotation, and four samples
of simulated paired-end reads in two conditions, with the truth behind them.

The genes are made-up ones of every kind of event (example/simulate_rnaseq.py annotation). Each
gene has an expression level, and each of its transcripts a share of it; in the condition
'treated' the share of the first transcript of some genes moves up or down by a known amount
(1.5 on the logit scale), the other genes keep theirs. Every sample then gets its own
abundances: the condition's, each transcript's times a log-normal factor (sd 0.1), so that
replicates differ as real ones do. The reads of each sample are drawn from those abundances
(example/simulate_rnaseq.py reads).

Written to DIR (default: tiny):

  genome.fa.gz, annotation.gtf.gz   the genome and its annotation
  samples.tsv                       the sample sheet: sample, condition, fastq_1, fastq_2
  reads/SAMPLE_1.fq.gz, _2.fq.gz    the read pairs of each sample
  truth/changes.tsv                 per transcript: its gene, its share in each condition, and
                                    whether the gene changes
  truth/SAMPLE.abundance.tsv        the abundances the reads of a sample were drawn from
  truth/SAMPLE.transcripts.tsv      what was drawn from each transcript (simulate_rnaseq.py reads)

The true inclusion ratios of the events follow from these once the events are known:
workflow/tiny/event_truth.py computes them from the events table the workflow writes.
Everything is deterministic for --seed; standard library only.

Exit status: 0 when the study was written, 1 when a step failed, 2 for a bad command line.
"""

import argparse
import gzip
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

PROG = "make_study.py"
HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "..", "..", "example", "simulate_rnaseq.py")

SAMPLES = (("ctrl_1", "control"), ("ctrl_2", "control"), ("treat_1", "treated"), ("treat_2", "treated"))
LOGIT_CHANGE = 1.5      # the move of a changed gene's first transcript, on the logit scale
REPLICATE_SD = 0.10     # log-normal spread of each transcript's abundance between samples
LEVEL_SD = 0.8          # log-normal spread of the genes' expression levels


def fail(message):
    sys.stderr.write("%s: %s\n" % (PROG, message))
    sys.exit(1)


def run(args):
    """Runs the simulator with the interpreter that runs this script."""
    r = subprocess.run([sys.executable, SIMULATOR] + args)
    if r.returncode != 0:
        fail("simulate_rnaseq.py %s failed (exit status %d)" % (args[0], r.returncode))


def gzip_file(src, dst):
    """Compresses src to dst with no time stamp, so that the same study is the same bytes."""
    with open(src, "rb") as f, open(dst, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as z:
            shutil.copyfileobj(f, z)


def read_transcripts(gtf):
    """(transcript id, gene id, gene name) in the order of first appearance."""
    seen, order = set(), []
    with open(gtf) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) < 9 or cols[2] != "exon":
                continue
            attrs = {}
            for item in cols[8].split(";"):
                item = item.strip()
                if item:
                    key, _, value = item.partition(" ")
                    attrs[key] = value.strip('"')
            tid = attrs["transcript_id"]
            if tid not in seen:
                seen.add(tid)
                order.append((tid, attrs["gene_id"], attrs.get("gene_name", "NA")))
    return order


def logistic(x):
    return 1.0 / (1.0 + math.exp(-x))


def logit(p):
    return math.log(p / (1.0 - p))


def design(transcripts, rng):
    """Per transcript: (gene id, gene name, share in control, share in treated, changed) and the
    genes' levels."""
    genes = {}
    for tid, gid, gname in transcripts:
        genes.setdefault(gid, (gname, []))[1].append(tid)
    multi = [g for g in sorted(genes) if len(genes[g][1]) > 1]
    # About a third of the genes with several transcripts change, alternately up and down.
    changed = sorted(rng.sample(multi, len(multi) // 3))
    direction = {g: (1 if k % 2 == 0 else -1) for k, g in enumerate(changed)}
    levels, rows = {}, {}
    for gid in sorted(genes):
        gname, tids = genes[gid]
        levels[gid] = math.exp(rng.gauss(0.0, LEVEL_SD))
        if len(tids) == 1:
            rows[tids[0]] = (gid, gname, 1.0, 1.0, "no")
            continue
        first = rng.uniform(0.25, 0.75)
        moved = logistic(logit(first) + LOGIT_CHANGE * direction[gid]) if gid in direction else first
        for k, tid in enumerate(tids):
            # The other transcripts share the rest equally.
            share_c = first if k == 0 else (1.0 - first) / (len(tids) - 1)
            share_t = moved if k == 0 else (1.0 - moved) / (len(tids) - 1)
            rows[tid] = (gid, gname, share_c, share_t, "yes" if gid in direction else "no")
    return rows, levels


def main(argv):
    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-o", "--out", default="tiny", help="the folder to write the study to [tiny]")
    p.add_argument("-n", "--pairs", type=int, default=60000, help="read pairs per sample [60000]")
    p.add_argument("--genes", type=int, default=48, help="genes of the annotation [48]")
    p.add_argument("--seed", type=int, default=16, help="random seed [16]")
    p.add_argument("-t", "--threads", type=int, default=2, help="worker processes of the simulator [2]")
    a = p.parse_args(argv)
    if a.pairs < 1 or a.genes < 16 or a.threads < 1:
        p.print_usage(sys.stdout)
        sys.stderr.write("%s: --pairs and --threads must be at least 1, --genes at least 16\n" % PROG)
        return 2

    out = a.out
    os.makedirs(os.path.join(out, "reads"), exist_ok=True)
    os.makedirs(os.path.join(out, "truth"), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out) as work:
        made = os.path.join(work, "made")
        run(["annotation", "-o", made, "-n", str(a.genes), "--seed", str(a.seed)])
        gzip_file(made + ".fa", os.path.join(out, "genome.fa.gz"))
        gzip_file(made + ".gtf", os.path.join(out, "annotation.gtf.gz"))
        transcripts = read_transcripts(made + ".gtf")

    rng = random.Random("%d:study" % a.seed)
    rows, levels = design(transcripts, rng)
    with open(os.path.join(out, "truth", "changes.tsv"), "w") as f:
        f.write("transcript_id\tgene_id\tgene_name\tshare_control\tshare_treated\tgene_changes\n")
        for tid, _, _ in transcripts:
            gid, gname, sc, st, ch = rows[tid]
            f.write("%s\t%s\t%s\t%.6f\t%.6f\t%s\n" % (tid, gid, gname, sc, st, ch))

    sheet = ["sample\tcondition\tfastq_1\tfastq_2\n"]
    for k, (sample, condition) in enumerate(SAMPLES):
        noise = random.Random("%d:replicate:%s" % (a.seed, sample))
        abundance = os.path.join(out, "truth", sample + ".abundance.tsv")
        with open(abundance, "w") as f:
            f.write("transcript_id\tabundance\n")
            for tid, gid, _ in transcripts:
                share = rows[tid][2] if condition == "control" else rows[tid][3]
                value = 100.0 * levels[gid] * share * math.exp(noise.gauss(0.0, REPLICATE_SD))
                f.write("%s\t%.6f\n" % (tid, value))
        fq1 = os.path.join("reads", sample + "_1.fq.gz")
        fq2 = os.path.join("reads", sample + "_2.fq.gz")
        run(["reads", "--genome", os.path.join(out, "genome.fa.gz"), "--gtf", os.path.join(out, "annotation.gtf.gz"),
             "--abundance", abundance, "-n", str(a.pairs), "--seed", str(a.seed * 10 + k), "-t", str(a.threads),
             "-1", os.path.join(out, fq1), "-2", os.path.join(out, fq2),
             "--transcripts", os.path.join(out, "truth", sample + ".transcripts.tsv")])
        sheet.append("%s\t%s\t%s\t%s\n" % (sample, condition, fq1, fq2))
    with open(os.path.join(out, "samples.tsv"), "w") as f:
        f.write("".join(sheet))
    sys.stderr.write("%s: the study is in '%s': %d samples of %d read pairs\n" % (PROG, out, len(SAMPLES), a.pairs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
