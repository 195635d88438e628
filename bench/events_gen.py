#!/usr/bin/env python3
"""A made-up annotation of the size and shape of GENCODE's, for timing quillon.events.

  events_gen.py [--genes N] [--seed S] OUT.gtf

About 62,000 genes on 24 chromosomes (by default), 250,000 transcripts and 1.6 million exon
lines, with gene, transcript, CDS and UTR lines and attributes written as GENCODE writes them
(about 3.4 million lines, 1.4 GB). Each gene has a row of exons; its transcripts take a stretch
of them, skip some, move a splice site, keep an intron or start and end inside an exon, so that
every kind of event occurs at about GENCODE's rates. Deterministic for a seed.
"""

import argparse
import random
import sys


def lognormal(rng, median, sigma, lo, hi):
    return int(min(hi, max(lo, rng.lognormvariate(0, sigma) * median)))


def gene_exons(rng, start):
    """The exons of a gene (1-based, inclusive) from start on."""
    n = 1 + min(60, int(rng.expovariate(1 / 9.0)))
    exons, pos = [], start
    for i in range(n):
        length = lognormal(rng, 500 if i in (0, n - 1) else 130, 0.7, 30, 6000)
        exons.append([pos, pos + length - 1])
        pos += length + lognormal(rng, 2500, 1.1, 80, 200000)
    return exons


def transcripts_per_gene(rng):
    if rng.random() < 0.4:
        return 1
    return 1 + min(150, int(rng.expovariate(1 / 5.5)))


def transcript(rng, exons):
    """One transcript's exons from the exons of its gene."""
    n = len(exons)
    if n == 1:
        return [list(exons[0])]
    i = 0 if rng.random() < 0.7 else rng.randrange(n)
    j = n - 1 if rng.random() < 0.7 else rng.randrange(i, n)
    out = []
    for k in range(i, j + 1):
        if i < k < j and rng.random() < 0.12:
            continue  # skipped exon
        s, e = exons[k]
        if k > i and rng.random() < 0.05:
            s = min(e - 10, max(out[-1][1] + 20, s + rng.choice((-1, 1)) * rng.randint(3, 60)))
        if k < j and rng.random() < 0.05:
            e = max(s + 10, min(exons[k + 1][0] - 20, e + rng.choice((-1, 1)) * rng.randint(3, 60)))
        if out and rng.random() < 0.03:
            out[-1][1] = e  # retained intron
        else:
            out.append([s, e])
    if rng.random() < 0.3:
        out[0][0] = rng.randint(out[0][0], out[0][1] - 5)
    if rng.random() < 0.3:
        out[-1][1] = rng.randint(out[-1][0] + 5, out[-1][1])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--genes", type=int, default=62000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--chroms", type=int, default=24, help="number of chromosomes (at most 24)")
    ap.add_argument("--genome", help="also write a random genome FASTA that holds every gene")
    ap.add_argument("out")
    opt = ap.parse_args()
    rng = random.Random(opt.seed)
    chroms = (["chr%d" % i for i in range(1, 23)] + ["chrX", "chrY"])[:opt.chroms]
    ends = {}
    per_chrom = -(-opt.genes // len(chroms))
    lines = exon_lines = n_tx = 0
    with open(opt.out, "w", buffering=1 << 22) as f:
        f.write("##description: made-up annotation in the layout of GENCODE\n##provider: quillon bench\n")
        g = 0
        for chrom in chroms:
            pos = 10000
            for _ in range(per_chrom):
                if g == opt.genes:
                    break
                g += 1
                strand = rng.choice("+-")
                exons = gene_exons(rng, pos)
                pos = exons[-1][1] + lognormal(rng, 30000, 1.0, 500, 500000)
                ends[chrom] = pos
                gid = "ENSG%011d.%d" % (g, rng.randint(1, 20))
                gname = "GENE%d" % g
                coding = rng.random() < 0.45
                gtype = "protein_coding" if coding else "lncRNA"
                gattr = 'gene_id "%s"; gene_type "%s"; gene_name "%s"; level 2;' % (gid, gtype, gname)
                txs = [transcript(rng, exons) for _ in range(transcripts_per_gene(rng))]
                lo = min(t[0][0] for t in txs)
                hi = max(t[-1][1] for t in txs)
                f.write("%s\tHAVANA\tgene\t%d\t%d\t.\t%s\t.\t%s\n" % (chrom, lo, hi, strand, gattr))
                lines += 1
                for t in txs:
                    n_tx += 1
                    tid = "ENST%011d.%d" % (n_tx, rng.randint(1, 9))
                    tattr = ('gene_id "%s"; transcript_id "%s"; gene_type "%s"; gene_name "%s"; transcript_type "%s"; '
                             'transcript_name "%s-%d"; level 2; transcript_support_level "1"; hgnc_id "HGNC:%d"; tag "basic"; '
                             'tag "Ensembl_canonical"; havana_gene "OTTHUMG%011d.1"; havana_transcript "OTTHUMT%011d.1";'
                             % (gid, tid, gtype, gname, gtype, gname, n_tx, g, g, n_tx))
                    f.write("%s\tHAVANA\ttranscript\t%d\t%d\t.\t%s\t.\t%s\n" % (chrom, t[0][0], t[-1][1], strand, tattr))
                    lines += 1
                    order = t if strand == "+" else t[::-1]
                    for k, (s, e) in enumerate(order, 1):
                        eattr = '%s exon_number %d; exon_id "ENSE%011d.1";' % (tattr, k, exon_lines)
                        f.write("%s\tHAVANA\texon\t%d\t%d\t.\t%s\t.\t%s\n" % (chrom, s, e, strand, eattr))
                        lines += 1
                        exon_lines += 1
                        if coding and len(t) > 2:
                            kind = "UTR" if k in (1, len(t)) else "CDS"
                            f.write("%s\tHAVANA\t%s\t%d\t%d\t.\t%s\t%s\t%s\n"
                                    % (chrom, kind, s, e, strand, "." if kind == "UTR" else "0", eattr))
                            lines += 1
    print("%d lines, %d genes, %d transcripts, %d exon lines" % (lines + 2, g, n_tx, exon_lines))
    if opt.genome:
        bases = bytes(b"ACGT"[i % 4] for i in range(256))
        with open(opt.genome, "w") as f:
            for chrom in chroms:
                if chrom not in ends:
                    continue
                seq = rng.randbytes(ends[chrom]).translate(bases).decode()
                f.write(">%s\n" % chrom)
                for i in range(0, len(seq), 70):
                    f.write(seq[i:i + 70] + "\n")


if __name__ == "__main__":
    sys.exit(main())
