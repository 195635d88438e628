#!/usr/bin/env python3
"""quillon.sam2map --db: genome alignments projected onto the forms of the events, with the real tools.

  genome_road.py exact --bin BUILD --source SOURCE --work DIR
  genome_road.py aligners --bin BUILD --source SOURCE --work DIR

exact: read pairs are cut from the forms of the example's events (quillon.events -g on
example/genes.gtf), many of them across junctions with 1 to 5 bases on one side. Two SAM files
are written from the known origins of the reads: one with every exact place of each read end on
every form (what an exact aligner against the form sequences reports), and one with the genome
alignment of each of those places (the same read against the genome, spliced with N). The
mapping files and the fragment-size table that quillon.sam2map writes from the first must equal
byte for byte those that quillon.sam2map --db writes from the second, grouped by read as written
and sorted by position (samtools sort: the same lines, in the order in which pairs complete,
and the same fragment-size table; also as CRAM).
Then Debian's HISAT2, told the annotation's splice sites, aligns the same reads: the share of
read ends whose projected hits equal the exact ones is printed, and must be at least 97%.

aligners: 20,000 simulated pairs of the example (example/simulate_rnaseq.py) go three roads:
bowtie2 -k 20 against the form sequences; HISAT2 with the annotation's splice sites; STAR with
the annotation (--sjdbGTFfile). For each: quillon.sam2map (--db for the genome roads) --fzm and
quillon.estimate --psi. Checks: the fragment sizes of every road within 2% (mean) and 5% (sd)
of the simulated 250 and 40; over events with 100 or more fragments the genome roads' .psi lie
on average within 0.02 of the forms road's and their mean error against the truth is at most
that of the forms road plus 0.005. The figures are printed.

Exit status 0 when every check passes, 1 when one fails, 77 when a tool is missing.
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys

COMPLEMENT = str.maketrans("ACGT", "TGCA")
READ = 60


def revcomp(s):
    return s.translate(COMPLEMENT)[::-1]


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr))
    return r


def read_fasta(path):
    seqs, name = {}, None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        else:
            seqs[name].append(line)
    return {k: "".join(v) for k, v in seqs.items()}


def read_forms(bed):
    """The form lines of the database: name, chrom, strand, blocks (genome start, end)."""
    forms = []
    for line in open(bed):
        f = line.rstrip("\n").split("\t")
        start = int(f[1])
        sizes = [int(x) for x in f[10].rstrip(",").split(",")]
        starts = [int(x) for x in f[11].rstrip(",").split(",")]
        blocks = [(start + s, start + s + z) for s, z in zip(starts, sizes)]
        forms.append({"name": f[3], "chrom": f[0], "minus": f[5] == "-", "blocks": blocks})
    return forms


def genome_alignment(form, length, p, reverse_on_form):
    """The genome alignment of a read at 0-based offset p of the form sequence: chrom, 1-based
    position, CIGAR and strand on the genome."""
    a, b = (length - p - READ, length - p) if form["minus"] else (p, p + READ)
    reverse = reverse_on_form != form["minus"]
    ops, pos, at, last_end = [], None, 0, None
    for s, e in form["blocks"]:
        lo, hi = max(a, at), min(b, at + e - s)
        if lo < hi:
            gs, ge = s + lo - at, s + hi - at
            if pos is None:
                pos = gs
            elif gs > last_end:
                ops.append("%dN" % (gs - last_end))
            if ops and ops[-1].endswith("M") and gs == last_end:
                ops[-1] = "%dM" % (int(ops[-1][:-1]) + ge - gs)
            else:
                ops.append("%dM" % (ge - gs))
            last_end = ge
        at += e - s
    return form["chrom"], pos + 1, "".join(ops), reverse


def cut_reads(forms, seqs, rng):
    """Read pairs from every form: starts every 13 bases and next to every junction (1 to 5 bases
    on one side); the other end 40 to 200 bases on, on the other strand. Returns (end1, end2)."""
    pairs = []
    for f, seq in zip(forms, seqs):
        L = len(seq)
        if L < READ + 1:
            continue
        junctions, at = [], 0
        for (s, e), nxt in zip(f["blocks"], f["blocks"][1:] + [None]):
            at += e - s
            if nxt is not None and nxt[0] > e:
                junctions.append(L - at if f["minus"] else at)
        starts = set(range(0, L - READ + 1, 13))
        for j in junctions:
            for k in range(1, 6):
                starts.update([j - READ + k, j - k])
        for o in sorted(x for x in starts if 0 <= x <= L - READ):
            o2 = min(L - READ, o + rng.randint(40, 200))
            fwd, rev = seq[o:o + READ], revcomp(seq[o2:o2 + READ])
            pairs.append((fwd, rev) if rng.random() < 0.5 else (rev, fwd))
    return pairs


def places(read, seqs):
    """Every exact place of the read on every form: (form, 0-based pos, reverse)."""
    out = []
    for i, seq in enumerate(seqs):
        for rev, s in ((False, read), (True, revcomp(read))):
            k = seq.find(s)
            while k >= 0:
                out.append((i, k, rev))
                k = seq.find(s, k + 1)
    return sorted(out)


def write_sams(work, forms, seqs, names, genome, pairs):
    fsam = open(os.path.join(work, "forms.sam"), "w")
    gsam = open(os.path.join(work, "genome.sam"), "w")
    for n, s in zip(names, seqs):
        fsam.write("@SQ\tSN:%s\tLN:%d\n" % (n, len(s)))
    for c, s in genome.items():
        gsam.write("@SQ\tSN:%s\tLN:%d\n" % (c, len(s)))
    fq = [open(os.path.join(work, "reads_%d.fq" % e), "w") for e in (1, 2)]
    exact = {}
    for k, pair in enumerate(pairs):
        name = "q%d" % (k + 1)
        for e, read in enumerate(pair):
            fq[e].write("@%s/%d\n%s\n+\n%s\n" % (name, e + 1, read, "I" * READ))
            end_flag = 64 if e == 0 else 128
            ps = places(read, seqs)
            exact[(name, e)] = ps
            for j, (i, p, rev) in enumerate(ps):
                flag = 1 | end_flag | (16 if rev else 0) | (256 if j else 0)
                fsam.write("%s\t%d\t%s\t%d\t255\t%dM\t*\t0\t0\t%s\t*\tNM:i:0\n"
                           % (name, flag, names[i], p + 1, READ, revcomp(read) if rev else read))
            aligned = sorted({genome_alignment(forms[i], len(seqs[i]), p, rev) for i, p, rev in ps})
            for j, (chrom, pos, cigar, rev) in enumerate(aligned):
                flag = 1 | end_flag | (16 if rev else 0) | (256 if j else 0)
                gsam.write("%s\t%d\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t*\tNM:i:0\tNH:i:%d\n"
                           % (name, flag, chrom, pos, cigar, revcomp(read) if rev else read, len(aligned)))
    for f in [fsam, gsam] + fq:
        f.close()


def hit_sets(path):
    out = []
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        out.append((f[0], frozenset(f[3].split(",")) if len(f) >= 4 else frozenset()))
    return out


def same_file(a, b):
    return open(a, "rb").read() == open(b, "rb").read()


def exact_road(args):
    for tool in ("samtools", "hisat2", "hisat2-build"):
        if not shutil.which(tool):
            print("%s is missing" % tool)
            return 77
    w, b, src = args.work, os.path.abspath(args.bin), args.source
    genes_fa, genes_gtf = os.path.join(src, "example/genes.fa"), os.path.join(src, "example/genes.gtf")
    run([os.path.join(b, "quillon.events"), "-g", genes_fa, "-o", os.path.join(w, "db"), genes_gtf])
    forms = read_forms(os.path.join(w, "db.bed"))
    fa = read_fasta(os.path.join(w, "db.forms.fa"))
    names = [f["name"] for f in forms]
    seqs = [fa[n] for n in names]
    genome = read_fasta(genes_fa)
    pairs = cut_reads(forms, seqs, random.Random(7))
    write_sams(w, forms, seqs, names, genome, pairs)
    sam2map = os.path.join(b, "quillon.sam2map")
    p = lambda name: os.path.join(w, name)
    run([sam2map, "--fzm", p("forms.fzm"), "-o", p("forms"), p("forms.sam")])
    run([sam2map, "--db", p("db.bed"), "--strand", "none", "--fzm", p("genome.fzm"), "-o", p("genome"),
         p("genome.sam")])
    run(["samtools", "sort", "-o", p("sorted.bam"), p("genome.sam")])
    run([sam2map, "--db", p("db.bed"), "--strand", "none", "--fzm", p("sorted.fzm"), "-o", p("sorted"),
         p("sorted.bam")])
    failed = []
    # What the converter refuses: a broken database line (the message its page shows), and the
    # options of genome alignments without --db or with a rule it does not know.
    lines = open(p("db.bed")).read().splitlines(True)
    f = lines[6].split("\t")
    f[10] = "%d,%s" % (int(f[2]) - int(f[1]), f[10].split(",", 1)[1])  # the first block over the others
    lines[6] = "\t".join(f)
    os.makedirs(p("broken"))
    open(p("broken/db.bed"), "w").write("".join(lines))
    for args, status, message in (
            (["--db", "db.bed"], 1, "quillon.sam2map: event database 'db.bed', line 7: the blocks overlap, are "
                                        "out of order, are empty or leave the line's span\n"),
            (["--strand", "fr"], 2, "quillon.sam2map: --strand and --soft-clips go with --db (alignments against the "
                                    "genome)\n"),
            (["--db", "db.bed", "--strand", "sense"], 2, "quillon.sam2map: --strand 'sense': the rule is auto, none, fr "
                                                         "or rf\n"),
            (["--db", "db.bed", "--soft-clips", "keep"], 2, "quillon.sam2map: --soft-clips 'keep': the rule is extend "
                                                            "or drop\n")):
        r = subprocess.run([sam2map] + args + ["-o", "refused", "../genome.sam"], cwd=p("broken"), capture_output=True,
                           text=True)
        if r.returncode != status or r.stderr != message or os.path.exists(p("broken/refused_1.txt")):
            failed.append("%s: status %d, %r" % (" ".join(args), r.returncode, r.stderr))
    for e in (1, 2):
        if not same_file(p("forms_%d.txt" % e), p("genome_%d.txt" % e)):
            failed.append("end-%d mapping file of the genome alignments differs from that of the form alignments" % e)
    if not same_file(p("forms.fzm"), p("genome.fzm")):
        failed.append("the fragment sizes of the genome alignments differ from those of the form alignments")
    # --strand auto from a file (a first look, then the run) and from a pipe (the pairs on forms
    # wait for the decision): the same lines, in another order.
    run([sam2map, "--db", p("db.bed"), "-o", p("auto"), p("sorted.bam")])
    with open(p("sorted.bam"), "rb") as piped:
        run([sam2map, "--db", p("db.bed"), "-t", "4", "--fzm", p("piped.fzm"), "-o", p("piped"), "-"], stdin=piped)
    # The pairs of several places (on both forms of an event) in the order in which they complete
    # in the sorted file: the same table to the bit.
    if not same_file(p("forms.fzm"), p("sorted.fzm")) or not same_file(p("forms.fzm"), p("piped.fzm")):
        failed.append("the fragment sizes of the sorted genome alignments (from a file, and piped on 4 threads) "
                      "differ from those of the form alignments")
    # The same sorted alignments as CRAM, read against the genome (a copy, for its index).
    shutil.copy(genes_fa, p("genome.fa"))
    run(["samtools", "view", "-C", "-T", p("genome.fa"), "-o", p("sorted.cram"), p("sorted.bam")])
    run([sam2map, "--db", p("db.bed"), "--strand", "none", "-T", p("genome.fa"), "-o", p("cram"), p("sorted.cram")])
    lines = lambda pre: sorted(zip(open(p(pre + "_1.txt")), open(p(pre + "_2.txt"))))
    if lines("sorted") != lines("forms"):
        failed.append("the sorted genome alignments give other lines than the form alignments")
    if lines("auto") != lines("forms") or lines("piped") != lines("forms"):
        failed.append("--strand auto gives other lines than the form alignments, from a file or a pipe")
    if not (same_file(p("cram_1.txt"), p("sorted_1.txt")) and same_file(p("cram_2.txt"), p("sorted_2.txt"))):
        failed.append("the CRAM of the sorted genome alignments gives other lines than its BAM")
    crossing = sum(1 for line in open(p("genome.sam")) if not line.startswith("@") and "N" in line.split("\t")[5])
    print("%d read pairs, %d genome records across a junction: the mapping files and the FZM file equal those of "
          "the exact alignments to the forms, grouped, sorted and as CRAM" % (len(pairs), crossing))

    # The same reads through HISAT2 with the annotation's splice sites.
    splice = p("splice_sites.txt")
    with open(splice, "w") as out:
        exons = {}
        for line in open(genes_gtf):
            f = line.rstrip("\n").split("\t")
            if len(f) < 9 or f[2] != "exon":
                continue
            t = f[8].split('transcript_id "')[1].split('"')[0]
            exons.setdefault(t, []).append((f[0], int(f[3]), int(f[4]), f[6]))
        sites = set()
        for ex in exons.values():
            ex.sort(key=lambda x: x[1])
            for a, c in zip(ex, ex[1:]):
                sites.add((a[0], a[2] - 1, c[1] - 1, a[3]))
        for s in sorted(sites):
            out.write("%s\t%d\t%d\t%s\n" % s)
    run(["hisat2-build", "-q", genes_fa, p("genome")])
    r = run(["hisat2", "--known-splicesite-infile", splice, "-k", "20", "-x", p("genome"), "-1",
             p("reads_1.fq"), "-2", p("reads_2.fq"), "-S", p("hisat2.sam")])
    run([sam2map, "--db", p("db.bed"), "--strand", "none", "-o", p("hisat2"), p("hisat2.sam")])
    equal = total = 0
    for e in (1, 2):
        for (n1, h1), (n2, h2) in zip(hit_sets(p("forms_%d.txt" % e)), hit_sets(p("hisat2_%d.txt" % e))):
            strip = lambda hs: frozenset(h[:-1] for h in hs)  # the edit digit aside
            total += 1
            equal += n1 == n2 and strip(h1) == strip(h2)
    share = equal / total
    print("HISAT2 with the annotation's splice sites: %d of %d read ends (%.2f%%) projected onto exactly the "
          "places of the exact alignments" % (equal, total, 100 * share))
    if share < 0.97:
        failed.append("HISAT2's projected hits equal the exact ones for only %.2f%% of the read ends" % (100 * share))
    for f in failed:
        print("FAILED: " + f)
    return 1 if failed else 0


STEP_BY_STEP = "## A small example, step by step"
GENOME_SECTION = "## The same example from genome alignments"


def section(readme, title):
    text = open(readme).read()
    start = text.index(title)
    end = text.find("\n## ", start + len(title))
    return text[start:end if end >= 0 else len(text)]


def blocks(text):
    """The sh blocks of a section of docs/road.md, each with the output block that follows it, or None."""
    out = []
    for m in re.finditer(r"```sh\n(.*?)```", text, re.S):
        shown = re.match(r"\s*```\n(.*?)```", text[m.end():], re.S)
        out.append((m.group(1), shown.group(1) if shown else None))
    return out


def table(path):
    return [line.rstrip("\n").split("\t") for line in open(path) if not line.startswith("#")]


def fzm_moments(path):
    p = [float(line) for line in open(path) if not line.startswith("#")]
    mean = sum(i * x for i, x in enumerate(p))
    return mean, sum((i - mean) ** 2 * x for i, x in enumerate(p)) ** 0.5


def aligners_road(args):
    for tool in ("samtools", "hisat2", "hisat2-build", "STAR", "bowtie2", "bowtie2-build"):
        if not shutil.which(tool):
            print("%s is missing" % tool)
            return 77
    w, readme = os.path.abspath(args.work), os.path.join(args.source, "docs", "road.md")
    os.makedirs(os.path.join(w, "build"))
    os.symlink(os.path.join(os.path.abspath(args.source), "example"), os.path.join(w, "example"))
    for name in ("quillon.events", "quillon.sam2map", "quillon.estimate", "quillon.prior"):
        os.symlink(os.path.join(os.path.abspath(args.bin), name), os.path.join(w, "build", name))
    # The small example first (the second road), as events_road runs it.
    script = "set -euo pipefail\n" + "".join(b for b, _ in blocks(section(readme, STEP_BY_STEP)))
    r = subprocess.run(["bash", "-c", script], cwd=w, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        print(r.stdout[-3000:])
        print("FAILED: the small example's commands (status %d)" % r.returncode)
        return 1
    road, failed = os.path.join(w, "road"), []
    for command, shown in blocks(section(readme, GENOME_SECTION)):
        r = subprocess.run(["bash", "-c", "set -euo pipefail\n" + command], cwd=road, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        print("$ " + command.strip().replace("\n", "\n  ") + "\n" + r.stdout)
        if r.returncode != 0:
            print("FAILED: status %d" % r.returncode)
            return 1
        if shown is not None and r.stdout != shown:
            failed.append("the output of\n%s\nis not that of docs/road.md:\n%s" % (command, shown))
    # The lines the page of quillon.sam2map shows come from this run of HISAT2's alignments.
    said = open(os.path.join(args.source, "docs", "quillon.sam2map.md")).read()
    hisat2_run = subprocess.run(["bash", "-c", "../build/quillon.sam2map --db db.bed -o again hisat2.bam"], cwd=road,
                                capture_output=True, text=True).stderr
    for start in ("quillon.sam2map: strand: of", "quillon.sam2map: sorted by position: at most"):
        shown = [line for line in said.splitlines() if line.startswith(start)]
        if not shown or any(line + "\n" not in hisat2_run for line in shown):
            failed.append("docs/quillon.sam2map.md shows %r, the run says %r" % (shown, hisat2_run))
    truth = {f[0]: f for f in table(os.path.join(road, "truth.tsv"))[1:]}
    many = {e for e, f in truth.items() if int(f[6]) + int(f[7]) >= 100}
    psi = {}
    for run_name in ("sample", "hisat2", "star"):
        rows = table(os.path.join(road, run_name + ".psi"))[1:]
        psi[run_name] = {f[0]: float(f[1]) if f[1] != "NA" else None for f in rows}
    err = lambda v, e: 1.0 if v is None else abs(v - float(truth[e][3]))
    mae = {}
    for run_name in psi:
        mae[run_name] = (sum(err(psi[run_name].get(e), e) for e in truth) / len(truth),
                         sum(err(psi[run_name].get(e), e) for e in many) / len(many))
    print("mean absolute error of .psi against the truth, all %d events / %d with 100+ fragments:" % (len(truth), len(many)))
    for run_name, label in (("sample", "bowtie2 to the forms"), ("hisat2", "HISAT2"), ("star", "STAR")):
        print("  %-22s %.4f / %.4f" % (label, mae[run_name][0], mae[run_name][1]))
    for run_name, fzm in (("sample", "library.fzm"), ("hisat2", "hisat2.fzm"), ("star", "star.fzm")):
        mean, sd = fzm_moments(os.path.join(road, fzm))
        print("  fragment sizes of %s: mean %.1f, sd %.1f (simulated 250, 40)" % (run_name, mean, sd))
        if abs(mean - 250) > 0.02 * 250:
            failed.append("the fragment sizes of %s have mean %.1f, more than 2%% from 250" % (run_name, mean))
    for run_name in ("hisat2", "star"):
        both = [e for e in many if psi[run_name].get(e) is not None and psi["sample"].get(e) is not None]
        gap = sum(abs(psi[run_name][e] - psi["sample"][e]) for e in both) / len(both)
        print("  %s beside the forms road: mean |.psi difference| %.4f over %d events" % (run_name, gap, len(both)))
        if len(both) < len(many) or gap > 0.02:
            failed.append("%s's .psi differ from the forms road's by %.4f on average (%d of %d events)"
                          % (run_name, gap, len(both), len(many)))
        if mae[run_name][1] > mae["sample"][1] + 0.005:
            failed.append("%s's .psi are further from the truth than the forms road's" % run_name)
    for f in failed:
        print("FAILED: " + f)
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("road", choices=["exact", "aligners"])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    return exact_road(args) if args.road == "exact" else aligners_road(args)


if __name__ == "__main__":
    sys.exit(main())
