#!/usr/bin/env python3
"""The transcript estimate of a stranded library: two genes on opposite strands with the same
exons, through Debian's HISAT2 and quillon.sam2map --gtf.

  tx_strand.py --bin BUILD --source SOURCE --work DIR [--write-expected]

tests/data/tx_strand holds a genome of 3,200 bases and its annotation: gene GP on the plus strand
and GM on the minus strand, each with a cassette exon (transcripts .1 with it, .2 without) at the
same places, and beside them GQ, a plus-strand gene of its own. 3,000 read pairs are drawn with
end 1 on the transcript's strand (fr), GP.1 and GM.2 at 90% of their gene, GQ's at 50%; the same
reads with their ends swapped are an rf library.

Checks:
- PREFIX.tx of the fr library with --strand fr and with --strand none equal tests/data/tx_strand
  byte for byte (--write-expected writes them there instead);
- with the strand, each gene has its own estimate: within 0.05 of the simulated share of its
  long form; without it, the reads of GP and GM are the same reads, and so are their estimates;
- --strand auto from the file and from a pipe (where the pairs count before the strand is
  decided) give the bytes of --strand fr; the rf library with --strand rf or auto gives the same
  estimates as the fr library with fr, and with --strand fr its genes swap places, GQ on no
  transcript;
- the first ten pairs alone, too few to tell the strand, are taken as unstranded by --strand auto
  (from the file and from a pipe): PREFIX.tx and the mapping files of --strand none.

Exit status 0 when every check passes, 1 when one fails, 77 when a tool is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys

from hisat2_checks import FAILED, fault, hisat2_index, missing_tool, read, run


def rows(path):
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        return {r[0]: dict(zip(head, r)) for r in (line.rstrip("\n").split("\t") for line in f)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--write-expected", action="store_true")
    a = p.parse_args()
    if missing_tool(("hisat2", "hisat2-build", "hisat2_extract_splice_sites.py")):
        return 77
    w = os.path.abspath(a.work)
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    pj = lambda name: os.path.join(w, name)
    b = lambda name: os.path.join(os.path.abspath(a.bin), name)
    data = os.path.join(os.path.abspath(a.source), "tests/data/tx_strand")
    fa, gtf = os.path.join(data, "genome.fa"), os.path.join(data, "genes.gtf")
    run([sys.executable, os.path.join(a.source, "example/simulate_rnaseq.py"), "reads", "--genome", fa, "--gtf", gtf,
         "--abundance", os.path.join(data, "abundance.tsv"), "-n", "3000", "--seed", "3", "-1", pj("r1.fq"), "-2",
         pj("r2.fq"), "--transcripts", pj("transcripts.tsv")])
    index, sites = hisat2_index(fa, gtf, w)
    for lib, ends in (("fr", ("r1.fq", "r2.fq")), ("rf", ("r2.fq", "r1.fq"))):
        run(["hisat2", "-p", "1", "--known-splicesite-infile", sites, "-x", index,
             "-1", pj(ends[0]), "-2", pj(ends[1]), "-S", pj(lib + ".sam")])
    run([b("quillon.events"), "-o", pj("db"), gtf])

    def tx(lib, strand, tag, piped=False):
        args = [b("quillon.sam2map"), "--db", pj("db.bed"), "--gtf", gtf, "-o", pj(tag)]
        if strand:
            args += ["--strand", strand]
        if piped:
            with open(pj(lib + ".sam")) as f:
                run(args + ["-"], stdin=f)
        else:
            run(args + [pj(lib + ".sam")])
        return pj(tag + ".tx")

    stranded, unstranded = tx("fr", "fr", "fr_fr"), tx("fr", "none", "fr_none")
    for path, name in ((stranded, "fr.tx"), (unstranded, "none.tx")):
        want = os.path.join(data, name)
        if a.write_expected:
            shutil.copyfile(path, want)
        elif read(path) != read(want):
            fault("%s differs from %s" % (path, want))

    # The simulated share of each gene's long form (its transcript .1).
    share = {}
    for line in open(pj("transcripts.tsv")).readlines()[1:]:
        t, gene, _, _, molecule_share, _ = line.rstrip("\n").split("\t")
        if t.endswith(".1"):
            share["CA_%s_1" % gene] = float(molecule_share)

    def near_truth(path, what):
        got = rows(path)
        for name, truth in sorted(share.items()):
            psi = got.get(name, {}).get("tx_psi", "NA")
            if psi == "NA" or abs(float(psi) - truth) > 0.05:
                fault("%s: %s has %s for a long-form share of %.2f" % (what, name, psi, truth))
            else:
                print("%s: %s %s (simulated %.2f)" % (what, name, psi, truth))

    near_truth(stranded, "fr library, --strand fr")
    both = rows(unstranded)
    if [both["CA_GP_1"][c] for c in ("tx_psi", "tx_pairs")] != [both["CA_GM_1"][c] for c in ("tx_psi", "tx_pairs")]:
        fault("without the strand the antisense genes differ: %r" % both)
    for lib, strand, tag, piped in (("fr", "", "fr_auto", False), ("fr", "", "fr_piped", True)):
        if read(tx(lib, strand, tag, piped)) != read(stranded):
            fault("%s: PREFIX.tx differs from that of --strand fr" % tag)
    for strand in ("rf", ""):
        near_truth(tx("rf", strand, "rf_" + (strand or "auto")), "rf library, --strand " + (strand or "auto"))
    swapped = rows(tx("rf", "fr", "rf_fr"))
    if not (float(swapped["CA_GM_1"]["tx_psi"]) > 0.8 > 0.2 > float(swapped["CA_GP_1"]["tx_psi"])
            and swapped["CA_GQ_1"]["tx_psi"] == "NA"):
        fault("the rf library read as fr: %r" % swapped)

    # The first ten pairs tell nothing of the library's strand: auto, from the file and from a
    # pipe, takes them as unstranded and keeps the hits of both strands, as --strand none does.
    with open(pj("fr.sam")) as f:
        lines = f.readlines()
    head = [l for l in lines if l.startswith("@")]
    with open(pj("few.sam"), "w") as f:
        f.writelines(head + [l for l in lines if not l.startswith("@")][:20])
    outputs = lambda tag: [read(pj(tag + suffix)) for suffix in (".tx", "_1.txt", "_2.txt")]
    tx("few", "none", "few_none")
    for tag, piped in (("few_auto", False), ("few_piped", True)):
        tx("few", "", tag, piped)
        if outputs(tag) != outputs("few_none"):
            fault("%s: ten pairs with --strand auto differ from --strand none" % tag)
    said = run([b("quillon.sam2map"), "--db", pj("db.bed"), "-o", pj("few_said"), pj("few.sam")]).stderr
    if "taken as unstranded (--strand none): too few pairs lie one way to tell a stranded library" not in said:
        fault("ten pairs: %s" % said)

    # Alignments whose sequences the database does not name (another genome, or 'chr1' against
    # '1'): not one pair could lie on an event, so the run fails before it writes anything. A
    # database with a sequence more than the alignments have warns that its events get no reads.
    seq = head[[l.startswith("@SQ") for l in head].index(True)].split("SN:")[1].split("\t")[0].strip()
    with open(pj("renamed.sam"), "w") as f:
        for l in lines[:200]:
            if l.startswith("@SQ"):
                l = l.replace("SN:" + seq, "SN:other_" + seq)
            elif not l.startswith("@"):
                fields = l.split("\t")
                fields[2] = "other_" + seq if fields[2] == seq else fields[2]
                fields[6] = "other_" + seq if fields[6] == seq else fields[6]
                l = "\t".join(fields)
            f.write(l)
    r = subprocess.run([b("quillon.sam2map"), "--db", pj("db.bed"), "-o", pj("renamed"), pj("renamed.sam")],
                       capture_output=True, text=True)
    expected = ("quillon.sam2map: no sequence of event database '%s' (such as '%s') is a reference of alignment file "
                "'%s' (such as 'other_%s'): were they made against another genome, or with other sequence names "
                "('chr1' against '1')?\n" % (pj("db.bed"), seq, pj("renamed.sam"), seq))
    if r.returncode != 1 or r.stderr != expected or os.path.exists(pj("renamed_1.txt")):
        fault("alignments of other sequence names: status %d, %r" % (r.returncode, r.stderr))
    with open(pj("db.bed")) as f, open(pj("more.bed"), "w") as out:
        text = f.read()
        out.write(text + "\n".join("chrZ" + l[len(seq):] for l in text.splitlines() if l.startswith(seq + "\t")) + "\n")
    said = run([b("quillon.sam2map"), "--db", pj("more.bed"), "-o", pj("more"), pj("few.sam")]).stderr
    if ("warning: 1 of the 2 sequences of '%s' (such as 'chrZ') is no reference of the alignments: its events get no "
            "reads" % pj("more.bed")) not in said:
        fault("a database sequence the alignments lack: %s" % said)

    if FAILED:
        print("%d check(s) failed" % len(FAILED))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
