#!/usr/bin/env python3
"""The transcript estimate through the programs: HISAT2 -> quillon.sam2map --gtf -> quillon.estimate
--psi --tx -> quillon.table, with Debian's HISAT2 and samtools.

  tx_wire.py --bin BUILD --source SOURCE --work DIR [--write-expected]

20,000 read pairs are drawn from the example genes (example/simulate_rnaseq.py) and aligned once
with HISAT2 told the annotation's splice sites. Two annotations: the complete one, and one
without the third transcript of every gene, whose reads the junction check then finds on no
annotated transcript. For each, the event database (quillon.events), PREFIX.tx and the mapping
files (quillon.sam2map --db --gtf --fzm), and the estimate with and without --tx.

Checks:
- PREFIX.tx and the .psi of the --tx run equal tests/data/tx/ byte for byte (--write-expected
  writes them there instead);
- the .psi follows its rule, worked out here from the .tx and the run without --tx: psi from the
  transcripts where the check agrees with a p-value of 0.01 or more (the interval holding the
  junction estimate's too below 0.2); where it disagrees, from the junctions when their estimate
  lies more than 0.05 and more than 3 standard errors of the difference away; otherwise, and
  where the check agrees below 0.01, the blend of both weighed by their expected squared errors
  with the interval holding both (the evidence says which); NA only where neither has an
  estimate; the other columns as without --tx, the four
  tx_ columns the .tx as written; .ratio, .nums and .log the same bytes with and without --tx;
- the same bytes of PREFIX.tx and the .psi from the same records with the read names shuffled,
  sorted by position as BAM, from a pipe, on 1 and 4 threads, from the annotation as GFF3 and
  from the database sorted by position;
- a run without --gtf on a prefix removes the PREFIX.tx of an older run;
- quillon.table shows the transcript estimate and its evidence for a run with --tx beside a run
  without;
- what must fail fails with one line and leaves no output: --gtf without --db or without -o, a
  database with an event the annotation lacks or puts elsewhere, --tx without --psi, a .tx of
  another database;
- the mean error against the simulated ratios at 100 or more informative pairs (printed) is at
  most 0.03 with the complete annotation.

Exit status 0 when every check passes, 1 when one fails, 77 when a tool is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys

from hisat2_checks import FAILED, fault, hisat2_index, missing_tool, read, run, shuffle_names


def table(path):
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        return head, [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f]


def check_rule(sc, tx_path, with_tx, without_tx):
    """The .psi of the --tx run against the .tx and the .psi without --tx."""
    _, tx = table(tx_path)
    head, got = table(with_tx)
    head0, base = table(without_tx)
    if head != head0 + ["tx_psi", "tx_low", "tx_high", "tx_pairs"]:
        fault("%s: the header with --tx is %r" % (sc, head))
        return
    kinds = {}
    for t, g, b in zip(tx, got, base):
        name = t["name"]
        for col in head0:
            if col not in ("psi", "psi_low", "psi_high", "evidence") and g[col] != b[col]:
                fault("%s %s: %s is %s with --tx, %s without" % (sc, name, col, g[col], b[col]))
        for col in ("psi", "low", "high", "pairs"):
            if g["tx_" + col] != t["tx_" + col]:
                fault("%s %s: tx_%s %s where the .tx has %s" % (sc, name, col, g["tx_" + col], t["tx_" + col]))
        known = t["tx_psi"] != "NA"
        junctions = b["psi"] != "NA"
        tested = t["check"] != "untested"
        disagrees = t["check"] == "disagrees"
        if known and junctions:
            tp, tl, th, jp, jl, jh = (float(v) for v in (t["tx_psi"], t["tx_low"], t["tx_high"],
                                                          b["psi"], b["psi_low"], b["psi_high"]))
            vt, vj = ((th - tl) / 3.919928) ** 2, ((jh - jl) / 3.919928) ** 2  # standard errors from the intervals
            d = jp - tp
            span = (min(t["tx_low"], b["psi_low"], key=float), max(t["tx_high"], b["psi_high"], key=float))
        if known and junctions and disagrees and abs(d) > 0.05 and abs(d) > 3 * (vt + vj) ** 0.5:
            want = (b["psi"], b["psi_low"], b["psi_high"], b["evidence"] + ",transcripts disagree")
        elif known and junctions and tested and (disagrees or float(t["check_p"]) < 0.01):
            # the blend weighed by expected squared errors, the transcripts' bias the excess of
            # the squared difference over its variance; the interval holding both
            bias2 = max(0.0, d * d - (vt + vj))
            blend = tp + (vt + bias2) / (vt + bias2 + vj) * d
            word = (b["evidence"] + ",transcripts blended" if disagrees and abs(d) > 0.05 else
                    "transcripts,junctions disagree" if disagrees else "transcripts,junctions")
            want = ("%.6f" % blend,) + span + (word,)
        elif known and junctions and t["check"] == "agrees" and float(t["check_p"]) < 0.2:
            # a check that agrees with a small p-value: the interval holds the junctions' too
            want = (t["tx_psi"],) + span + ("transcripts",)
        elif known and not disagrees:
            want = (t["tx_psi"], t["tx_low"], t["tx_high"], "transcripts")
        elif known:
            want = (t["tx_psi"], t["tx_low"], t["tx_high"], "transcripts,junctions disagree")
        else:
            want = (b["psi"], b["psi_low"], b["psi_high"], b["evidence"])
        have = (g["psi"], g["psi_low"], g["psi_high"], g["evidence"])
        # A blend worked out here from the printed estimates may differ from the program's, made
        # from the junction estimate's own doubles, in the last printed digit.
        blended = (want[3].startswith("transcripts,junctions") or want[3].endswith("blended")) and known and junctions
        if have[1:] != want[1:] or (have[0] != want[0] and not (blended and abs(float(have[0]) - float(want[0])) <= 2e-6)):
            fault("%s %s: psi, interval and evidence %r where %r" % (sc, name, have, want))
        kinds[g["evidence"]] = kinds.get(g["evidence"], 0) + 1
    if len(tx) != len(got) or len(got) != len(base):
        fault("%s: %d lines in the .tx, %d and %d in the .psi files" % (sc, len(tx), len(got), len(base)))
    print("%s: evidence %s" % (sc, ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    return kinds


def refused(argv, status, words, absent, cwd):
    r = subprocess.run(argv, capture_output=True, text=True, cwd=cwd)
    lines = r.stderr.strip().split("\n")
    if r.returncode != status or not all(w in r.stderr for w in words) or (status == 1 and len(lines) != 1):
        fault("%s: status %d (wanted %d), stderr %r (wanted %r)" % (" ".join(argv[1:]), r.returncode, status,
                                                                     r.stderr[-600:], words))
    for path in absent:
        if os.path.exists(os.path.join(cwd, path)):
            fault("%s: left %s behind" % (" ".join(argv[1:]), path))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--write-expected", action="store_true")
    a = p.parse_args()
    if missing_tool(("hisat2", "hisat2-build", "hisat2_extract_splice_sites.py", "samtools")):
        return 77
    w = os.path.abspath(a.work)
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    pj = lambda name: os.path.join(w, name)
    b = lambda name: os.path.join(os.path.abspath(a.bin), name)
    a.source = os.path.abspath(a.source)
    expected_dir = os.path.join(a.source, "tests/data/tx")
    fa, gtf = os.path.join(a.source, "example/genes.fa"), os.path.join(a.source, "example/genes.gtf")
    run([sys.executable, os.path.join(a.source, "example/simulate_rnaseq.py"), "reads", "--genome", fa, "--gtf", gtf,
         "-n", "20000", "--expression", "lognormal", "--seed", "7", "-1", pj("r1.fq"), "-2", pj("r2.fq"),
         "--transcripts", pj("transcripts.tsv")])
    index, sites = hisat2_index(fa, gtf, w)
    run(["hisat2", "-p", "1", "-k", "20", "--known-splicesite-infile", sites, "-x", index,
         "-1", pj("r1.fq"), "-2", pj("r2.fq"), "-S", pj("a.sam")])
    # Without the third transcript of every gene.
    with open(pj("reduced.gtf"), "w") as out:
        for line in open(gtf):
            if '.3";' not in line:
                out.write(line)
    gtfs = {"complete": gtf, "reduced": pj("reduced.gtf")}

    for sc, annotation in gtfs.items():
        run([b("quillon.events"), "-o", pj(sc), annotation])
        run([b("quillon.sam2map"), "--db", pj(sc + ".bed"), "--gtf", annotation, "--fzm", pj(sc + ".fzm"),
             "--qc", pj(sc + ".qc"), "-o", pj(sc), pj("a.sam")])
        common = ["-d", pj(sc + ".bed"), "-f", pj(sc + ".fzm"), "-1", pj(sc + "_1.txt"), "-2", pj(sc + "_2.txt"),
                  "-s", "75", "--psi"]
        os.makedirs(pj("with"), exist_ok=True)
        os.makedirs(pj("without"), exist_ok=True)
        run([b("quillon.estimate")] + common + ["--tx", pj(sc + ".tx"), "-o", pj("with/" + sc)])
        run([b("quillon.estimate")] + common + ["-o", pj("without/" + sc)])
        for name, made in ((sc + ".tx", pj(sc + ".tx")), (sc + ".psi", pj("with/" + sc + ".psi"))):
            if a.write_expected:
                shutil.copyfile(made, os.path.join(expected_dir, name))
            elif read(made) != read(os.path.join(expected_dir, name)):
                fault("%s differs from tests/data/tx/%s" % (made, name))
        kinds = check_rule(sc, pj(sc + ".tx"), pj("with/%s.psi" % sc), pj("without/%s.psi" % sc))
        if sc == "reduced" and not any("disagree" in k for k in kinds):
            fault("reduced: no event where the junction check disagrees")
        for ending in (".ratio", ".nums", ".log"):
            if read(pj("with/" + sc + ending)) != read(pj("without/" + sc + ending)):
                fault("%s%s differs with --tx" % (sc, ending))
        if "tx\tyes\n" not in read(pj("with/%s.run" % sc)) or "tx\t" in read(pj("without/%s.run" % sc)):
            fault("%s: the run records do not say tx yes with --tx only" % sc)
        qc = read(pj(sc + ".qc"))
        for key in ("tx_pairs", "tx_pairs_on_no_transcript", "tx_classes", "tx_em_rounds"):
            if key not in qc:
                fault("%s: the quality record lacks %s" % (sc, key))

    # Any record order, any thread count: the same bytes.
    shuffle_names(pj("a.sam"), pj("shuffled.sam"))
    run(["samtools", "sort", "-o", pj("sorted.bam"), pj("a.sam")])
    run(["samtools", "view", "-b", "-o", pj("grouped.bam"), pj("a.sam")])
    for tag, alignments, threads in (("shuffled", "shuffled.sam", "1"), ("sorted", "sorted.bam", "1"),
                                     ("sorted4", "sorted.bam", "4"), ("grouped4", "grouped.bam", "4")):
        run([b("quillon.sam2map"), "-t", threads, "--db", pj("complete.bed"), "--gtf", gtf, "-o", pj(tag),
             pj(alignments)])
        if read(pj(tag + ".tx")) != read(pj("complete.tx")):
            fault("%s on %s threads: another PREFIX.tx" % (tag, threads))
    # From a pipe the pairs wait in memory until the strand is decided.
    with open(pj("a.sam")) as piped:
        run([b("quillon.sam2map"), "--db", pj("complete.bed"), "--gtf", gtf, "-o", pj("piped"), "-"], stdin=piped)
    if read(pj("piped.tx")) != read(pj("complete.tx")):
        fault("from a pipe: another PREFIX.tx")
    # The database's lines in another order (sorted by position): the estimate lists the events by
    # name, so the same PREFIX.tx, which quillon.estimate takes with that database.
    lines = [l for l in read(pj("complete.bed")).split("\n") if l]
    lines.sort(key=lambda l: (l.split("\t")[0], int(l.split("\t")[1]), l.split("\t")[3]))
    with open(pj("by_position.bed"), "w") as out:
        out.write("\n".join(lines) + "\n")
    run([b("quillon.sam2map"), "--db", pj("by_position.bed"), "--gtf", gtf, "-o", pj("by_position"), pj("a.sam")])
    if read(pj("by_position.tx")) != read(pj("complete.tx")):
        fault("a database sorted by position gives another PREFIX.tx")
    run([b("quillon.estimate"), "-d", pj("by_position.bed"), "-f", pj("complete.fzm"), "-1", pj("by_position_1.txt"),
         "-2", pj("by_position_2.txt"), "-s", "75", "--psi", "--tx", pj("by_position.tx"), "-o", pj("by_position")])
    # A run without --gtf on the prefix leaves no transcript estimate of an older run beside its files.
    run([b("quillon.sam2map"), "--db", pj("complete.bed"), "-o", pj("piped"), pj("a.sam")])
    if os.path.exists(pj("piped.tx")):
        fault("a run without --gtf left the older PREFIX.tx")
    run([b("quillon.estimate"), "-t", "4", "-d", pj("complete.bed"), "-f", pj("complete.fzm"), "-1",
         pj("sorted4_1.txt"), "-2", pj("sorted4_2.txt"), "-s", "75", "--psi", "--tx", pj("sorted4.tx"), "-o",
         pj("sorted4")])
    if read(pj("sorted4.psi")) != read(pj("with/complete.psi")):
        fault("the sorted BAM on 4 threads gives another .psi")

    # The annotation as GFF3 (genes, their mRNAs, the exons): the same events and the same bytes.
    genes, mrnas, exons = {}, {}, []
    for line in open(gtf):
        f = line.rstrip("\n").split("\t")
        attrs = dict(x.strip().split(" ", 1) for x in f[8].split(";") if x.strip())
        gid, tid = attrs["gene_id"].strip('"'), attrs["transcript_id"].strip('"')
        genes.setdefault(gid, [f[0], f[6], int(f[3]), int(f[4])])
        genes[gid][2:] = [min(genes[gid][2], int(f[3])), max(genes[gid][3], int(f[4]))]
        mrnas.setdefault(tid, [gid, f[0], f[6], int(f[3]), int(f[4])])
        mrnas[tid][3:] = [min(mrnas[tid][3], int(f[3])), max(mrnas[tid][4], int(f[4]))]
        exons.append((tid, f[0], f[3], f[4], f[6]))
    with open(pj("genes.gff3"), "w") as out:
        out.write("##gff-version 3\n")
        for gid, (c, st, lo, hi) in genes.items():
            out.write("%s\tq\tgene\t%d\t%d\t.\t%s\t.\tID=%s\n" % (c, lo, hi, st, gid))
        for tid, (gid, c, st, lo, hi) in mrnas.items():
            out.write("%s\tq\tmRNA\t%d\t%d\t.\t%s\t.\tID=%s;Parent=%s\n" % (c, lo, hi, st, tid, gid))
        for tid, c, lo, hi, st in exons:
            out.write("%s\tq\texon\t%s\t%s\t.\t%s\t.\tParent=%s\n" % (c, lo, hi, st, tid))
    run([b("quillon.events"), "-o", pj("gff3"), pj("genes.gff3")])
    run([b("quillon.sam2map"), "--db", pj("gff3.bed"), "--gtf", pj("genes.gff3"), "-o", pj("gff3"), pj("a.sam")])
    if read(pj("gff3.tx")) != read(pj("complete.tx")):
        fault("the annotation as GFF3 gives another PREFIX.tx")

    # quillon.table: a run with the transcript estimate beside one without.
    run([b("quillon.table"), "-c", "psi,psi_low,psi_high,evidence", "-o", pj("table.tsv"),
         "tx=" + pj("with/complete"), "junctions=" + pj("without/complete")])
    _, rows = table(pj("table.tsv"))
    _, with_tx = table(pj("with/complete.psi"))
    _, without_tx = table(pj("without/complete.psi"))
    by_name = {r["name"]: r for r in rows}
    for sample, lines in (("tx", with_tx), ("junctions", without_tx)):
        for l in lines:
            r = by_name.get(l["name"], {})
            for col in ("psi", "psi_low", "psi_high", "evidence"):
                if r.get(sample + "." + col) != l[col]:
                    fault("table: %s.%s of %s is %r, the .psi has %r" % (sample, col, l["name"],
                                                                     r.get(sample + "." + col), l[col]))

    # What must fail.
    s2m, est = b("quillon.sam2map"), b("quillon.estimate")
    refused([s2m, "--gtf", gtf, "-o", "x", pj("a.sam")], 2, ["--gtf goes with --db"], ["x_1.txt"], w)
    refused([s2m, "--db", pj("complete.bed"), "--gtf", gtf, "-1", "x1", "-2", "x2", pj("a.sam")], 2,
            ["give them with -o PREFIX"], ["x1"], w)
    lines = read(pj("complete.bed")).split("\n")
    first = lines[0].split("\t")[3].split("[")[0]
    with open(pj("renamed.bed"), "w") as out:
        out.write(read(pj("complete.bed")).replace(first + "[", "CA_NOSUCH_1["))
    refused([s2m, "--db", pj("renamed.bed"), "--gtf", gtf, "-o", "x", pj("a.sam")], 1,
            ["event 'CA_NOSUCH_1' is not an event of the annotation"], ["x_1.txt", "x.tx"], w)
    f = lines[0].split("\t")
    sizes = [int(v) for v in f[10].rstrip(",").split(",")]
    sizes[0] -= 1  # the end of the first block moved: another junction
    f[10] = ",".join(str(v) for v in sizes) + ","
    with open(pj("moved.bed"), "w") as out:
        out.write("\n".join(["\t".join(f)] + lines[1:]))
    refused([s2m, "--db", pj("moved.bed"), "--gtf", gtf, "-o", "x", pj("a.sam")], 1,
            ["event '%s' does not lie where the annotation" % first], ["x_1.txt", "x.tx"], w)
    common = ["-d", pj("complete.bed"), "-f", pj("complete.fzm"), "-1", pj("complete_1.txt"), "-2",
              pj("complete_2.txt"), "-s", "75"]
    refused([est] + common + ["--tx", pj("complete.tx"), "-o", "x"], 2, ["option --tx (transcript estimate) goes with --psi"],
            ["x.ratio"], w)
    refused([est] + common + ["--psi", "--tx", pj("reduced.tx"), "-o", "x"], 1,
            ["transcript estimate '%s'" % pj("reduced.tx"), "give the PREFIX.tx that quillon.sam2map --gtf wrote"],
            ["x.ratio", "x.psi", "x.run"], w)

    # Accuracy against the simulated ratios.
    molecules = {}
    with open(pj("transcripts.tsv")) as f:
        next(f)
        for line in f:
            t = line.split("\t")
            molecules[t[0]] = float(t[3])
    _, events = table(pj("complete.events.tsv"))
    truth = {}
    for e in events:
        lm = sum(molecules.get(t, 0) for t in e["long_transcripts"].split(","))
        sm = sum(molecules.get(t, 0) for t in e["short_transcripts"].split(","))
        if lm + sm > 0:
            truth[e["name"]] = lm / (lm + sm)
    # Over all events, and over those with 100 or more informative pairs by the transcripts; an
    # NA counts as the worst answer.
    well = {l["name"] for l in with_tx if l["tx_pairs"] != "NA" and float(l["tx_pairs"]) >= 100}
    for label, lines in (("with --tx", with_tx), ("without --tx", without_tx)):
        for which, chosen in (("all", set(truth)), ("100+ informative pairs", well & set(truth))):
            errors = [1.0 if l["psi"] == "NA" else abs(float(l["psi"]) - truth[l["name"]]) for l in lines
                      if l["name"] in chosen]
            mae = sum(errors) / len(errors) if errors else 1
            print("complete annotation, .psi %s: MAE %.4f over %d events (%s), %d NA" % (
                label, mae, len(errors), which, sum(l["psi"] == "NA" for l in lines if l["name"] in chosen)))
            if label == "with --tx" and which != "all" and mae > 0.03:
                fault("MAE %.4f above 0.03 with --tx" % mae)
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
