#!/usr/bin/env python3
"""The road from genome alignments beside the road through the form sequences, on the realistic
road of evaluate.py: how close each comes to the truth, and what each costs per sample.

  genome_road.py [--work DIR] [--pairs N] [-t N] [--bin DIR] [--expression tpm|lognormal] [--seed N]
                 [--reuse] [--deb FILE]

The reads, genome and annotation are those of evaluate.py (the small human annotation of Debian's
r-bioc-ballgown, a random genome for it, ballgown's expression levels or log-normal ones, the
complete annotation).
Three roads into quillon.estimate --psi, each with the fragment sizes its converter measures:

  hisat2   hisat2-build of the genome (once); hisat2 --known-splicesite-infile (the splice sites
           of hisat2_extract_splice_sites.py) | quillon.sam2map --db --fzm
  star     STAR --runMode genomeGenerate --sjdbGTFfile (once); STAR | quillon.sam2map --db --fzm
  forms    quillon.events -g and bowtie2-build of the form sequences (once);
           bowtie2 -k 20 --reorder | quillon.sam2map --fzm

Prints one table: per road the mean absolute error against the truth of .psi and ratio_ml, over
all events with a truth and over those of 100 or more fragments; the fragment sizes measured;
and the CPU seconds of the sample's steps (aligner, converter and quillon.estimate, end to end),
with the index built once apart. Exit status 0 when the table is printed, 1 when a step fails,
77 when a program is missing.
"""

import argparse
import math
import os
import shutil
import sys

import harness as h


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", default="/tmp/quillon-genome-road", help="work folder (default %(default)s)")
    p.add_argument("--pairs", type=int, default=2000000, help="read pairs (default %(default)s)")
    p.add_argument("-t", "--threads", type=int, default=4,
                   help="threads of the simulator and the aligners (default %(default)s)")
    p.add_argument("--bin", default=os.path.join(h.ROOT, "build"),
                   help="folder of the quillon programs (default %(default)s)")
    p.add_argument("--expression", choices=("tpm", "lognormal"), default="tpm",
                   help="transcript abundances: ballgown's TPM or log-normal (default %(default)s)")
    p.add_argument("--seed", type=int, default=1, help="seed of genome and reads")
    p.add_argument("--reuse", action="store_true",
                   help="keep what an earlier run in --work made from the same inputs")
    p.add_argument("--deb", help="the r-bioc-ballgown .deb (default: apt-get download)")
    a = p.parse_args(argv)
    if a.pairs < 1 or a.threads < 1:
        p.error("--pairs and --threads must be at least 1")
    return a


ROADS = ("hisat2", "star", "forms")


def cpu_of(steps, labels):
    """CPU seconds of the steps of these labels, in the last run (a kept step counts 0)."""
    return sum(cpu for label, _, cpu, _ in steps.times if label in labels)


def read_fzm_moments(path):
    """Mean and standard deviation of an FZM file."""
    with open(path) as f:
        f.readline()
        p = [float(line.split()[0]) for line in f if line.strip()]
    total = sum(p)
    mean = sum(i * x for i, x in enumerate(p)) / total
    sd = math.sqrt(sum((i - mean) ** 2 * x for i, x in enumerate(p)) / total)
    return mean, sd


def main(argv=None):
    a = parse_args(argv)
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    tools = h.Tools(os.path.abspath(a.bin), a.threads)
    missing = tools.missing(peers=False) + [t for t in ("hisat2", "hisat2-build", "hisat2_extract_splice_sites.py",
                                                         "STAR", "samtools") if shutil.which(t) is None]
    if "--db" not in h.tool_help(tools.sam2map):
        missing.append("quillon.sam2map --db")
    if missing:
        sys.stderr.write("genome_road.py: not at hand: %s (apt-get install hisat2 python3-hisat2 rna-star "
                         "bowtie2 samtools)\n" % ", ".join(missing))
        return 77
    steps = h.Steps(work, reuse=a.reuse)
    extdata = h.ballgown_extdata(steps, work, a.deb)
    annotation, genome = h.make_genome(steps, os.path.join(extdata, "hg19_genes_small.gtf.gz"), work, a.seed)
    lib = h.Library(pairs=a.pairs, seed=a.seed,
                    abundance=os.path.join(extdata, "tiny.isoforms.results.gz") if a.expression == "tpm" else None)
    reads = h.simulate_reads(steps, genome, annotation, work, lib, a.threads)
    t = str(a.threads)

    # The forms road, as evaluate.py walks it; its database serves the genome roads too.
    forms = os.path.join(work, "forms")
    db = h.prepare_quillon(steps, tools, forms, annotation, genome)
    true_fzm = os.path.join(work, "fzm.true.txt")
    steps.call("true fragment sizes", lambda: h.write_fzm(true_fzm, lib), [true_fzm],
               params=[lib.fragment_mean, lib.fragment_sd, lib.read_length])
    runs = {"forms": h.quillon_sample(steps, tools, forms, db, reads, lib, true_fzm)}
    per_sample = {"forms": ["forms/bowtie2 | sam2map", "forms/quillon.estimate"]}
    once = {"forms": ["forms/quillon.events", "forms/bowtie2-build"]}

    # HISAT2 with the annotation's splice sites.
    hd = os.path.join(work, "hisat2")
    os.makedirs(hd, exist_ok=True)
    sites = os.path.join(hd, "splice_sites.txt")
    steps.run("hisat2/splice sites", ["hisat2_extract_splice_sites.py", annotation], [sites],
              inputs=[annotation], stdout=sites)
    hidx = os.path.join(hd, "genome")
    steps.run("hisat2/hisat2-build", ["hisat2-build", "-p", t, "-q", genome, hidx], [hidx + ".1.ht2"],
              inputs=[genome])
    aligners = {"hisat2": ["hisat2", "-p", t, "--reorder", "--known-splicesite-infile", sites, "-x", hidx,
                           "-1", reads["end1"], "-2", reads["end2"]]}
    index_input = {"hisat2": hidx + ".1.ht2"}
    once["hisat2"] = ["hisat2/splice sites", "hisat2/hisat2-build"]

    # STAR with the annotation; a suffix-array index of log2(genome length) / 2 - 1 bases.
    sd = os.path.join(work, "star")
    sidx = os.path.join(sd, "index")
    os.makedirs(sidx, exist_ok=True)
    size = sum(len(s) for s in h.sim.read_fasta(genome).values())
    nbases = max(1, min(14, int(math.log2(size) / 2 - 1)))
    steps.run("star/genomeGenerate", ["STAR", "--runMode", "genomeGenerate", "--runThreadN", t, "--genomeDir", sidx,
                                      "--genomeFastaFiles", genome, "--sjdbGTFfile", annotation,
                                      "--genomeSAindexNbases", str(nbases),
                                      "--outFileNamePrefix", os.path.join(sd, "index.")],
              [os.path.join(sidx, "SA")], inputs=[genome, annotation])
    aligners["star"] = ["STAR", "--runThreadN", t, "--genomeDir", sidx, "--readFilesIn", reads["end1"], reads["end2"],
                        "--outSAMtype", "SAM", "--outStd", "SAM", "--outSAMunmapped", "Within",
                        "--outSAMattributes", "NH", "HI", "AS", "nM", "NM",
                        "--outFileNamePrefix", os.path.join(sd, "align.")]
    index_input["star"] = os.path.join(sidx, "SA")
    once["star"] = ["star/genomeGenerate"]

    for road in ("hisat2", "star"):
        folder = os.path.join(work, road)
        mapped, fzm = os.path.join(folder, "mapped"), os.path.join(folder, "fzm.txt")
        label = "%s/%s | sam2map --db" % (road, road)
        steps.run(label, [aligners[road], [tools.sam2map, "--db", db["bed"], "--fzm", fzm, "-o", mapped, "-"]],
                  [mapped + "_1.txt", mapped + "_2.txt", fzm],
                  inputs=[index_input[road], db["bed"], reads["end1"], reads["end2"]])
        est = os.path.join(folder, "estimate")
        steps.run(road + "/quillon.estimate",
                  [tools.estimate, "-s", str(lib.read_length), "-d", db["bed"], "-f", fzm, "-1", mapped + "_1.txt",
                   "-2", mapped + "_2.txt", "-o", est, "--psi"], [est + ".ratio", est + ".psi"],
                  inputs=[db["bed"], fzm, mapped + "_1.txt", mapped + "_2.txt"], stdout=est + ".stdout")
        runs[road] = {"ratio": est + ".ratio", "psi": est + ".psi", "fzm": fzm,
                      "sam2map_err": steps.log_path(label, 2)}
        per_sample[road] = [label, road + "/quillon.estimate"]

    # The truth of every event, from the simulated molecules of all transcripts.
    events = h.read_events(db["events"])
    transcripts = h.sim.read_gtf(annotation)
    index = h.TranscriptIndex(transcripts)
    simulated = h.read_simulated(reads["transcripts"])
    abundance = {k: v[0] for k, v in simulated.items()}
    frags = h.FragmentIndex(reads["origins"])
    truth = {e.name: h.event_truth(e, index, abundance, frags) for e in events}
    have = [e for e in events if truth[e.name].psi is not None]
    many = [e for e in have if truth[e.name].fragments >= 100]

    def errors(road):
        ratio = h.read_ratio(runs[road]["ratio"])
        psi, _ = h.read_psi(runs[road]["psi"])
        out = []
        for group in (have, many):
            for est in ("psi", "ratio_ml"):
                pairs = []
                for e in group:
                    if est == "psi":
                        got = psi.get(e.name)
                        v = got["estimate"] if got else None
                    else:
                        got = ratio.get(e.name)
                        v = h.number_or_none(got[1]) if got else None
                    if v is not None:
                        pairs.append((v, truth[e.name].psi))
                out.append((h.mae(pairs), len(group) - len(pairs)))
        return out

    forms_cpu = cpu_of(steps, per_sample["forms"])
    kept = any(k for label, _, _, k in steps.times if label in sum(per_sample.values(), []))
    print("genome road: r-bioc-ballgown hg19_genes_small.gtf, complete annotation, %d read pairs of 2 x %d, "
          "fragments %.0f +- %.0f, abundances %s; %d events with a truth, %d of them with 100 or more fragments; "
          "aligners on %d threads" % (lib.pairs, lib.read_length, lib.fragment_mean, lib.fragment_sd,
                                      "ballgown TPM" if lib.abundance else "log-normal", len(have), len(many),
                                      a.threads))
    print("mean absolute error against the truth (NA: events without an estimate, not counted); CPU seconds of the "
          "sample's steps (aligner, converter, quillon.estimate) and their share of the forms road's; the index "
          "once")
    print("%-7s %9s %9s %9s %9s %15s %12s %12s %9s %9s" % ("road", ".psi", "ratio_ml", ".psi", "ratio_ml",
                                                     "fragment sizes", "CPU s/sample", "share", "index CPU",
                                                     "NA"))
    print("%-7s %9s %9s %9s %9s" % ("", "all", "all", "100+", "100+"))
    for road in ROADS:
        e = errors(road)
        mean, sdv = read_fzm_moments(runs[road]["fzm"])
        cpu = cpu_of(steps, per_sample[road])
        print("%-7s %9s %9s %9s %9s %15s %12.1f %12s %9.1f %9s" % (
            road, h.fmt(e[0][0], "%.4f"), h.fmt(e[1][0], "%.4f"), h.fmt(e[2][0], "%.4f"), h.fmt(e[3][0], "%.4f"), "%.1f +- %.1f" % (mean, sdv),
            cpu, "%.3f" % (cpu / forms_cpu) if forms_cpu > 0 else "NA", cpu_of(steps, once[road]),
            "/".join(str(x[1]) for x in e)))
    if kept:
        print("(steps kept from an earlier run count 0 CPU seconds: rerun without --reuse for the times)")
    for road in ROADS:
        try:
            with open(runs[road]["sam2map_err"]) as f:
                for line in f:
                    print("  %s: %s" % (road, line.strip()))
        except OSError:
            pass
    print("\nrun times (%d threads)" % a.threads)
    for line in steps.table():
        print(line)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (h.RoadError, h.sim.Failure) as e:
        sys.stderr.write("genome_road.py: %s\n" % e)
        sys.exit(1)
