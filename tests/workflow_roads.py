#!/usr/bin/env python3
"""The workflow's three roads on the same reads: HISAT2 and STAR against the genome, and bowtie2
against the form sequences; and a sample of the sheet that brings its own genome alignments.

  workflow_roads.py --source SRC --bin BUILD --work DIR

On two samples of the tiny study (workflow/tiny/make_study.py), without conditions, the workflow
runs with aligner: hisat2, star and forms, with Debian's real aligners. Checks:

- each road runs, and its table has every event and sample;
- against the true ratios of the simulated reads, the .psi estimate of each genome road is at
  least as close as the forms road's (within 0.002 on the mean absolute error), and ratio_ml too;
- STAR's index is built with a suffix-array index fitting the small genome;
- a sample sheet with a bam column (beside the two samples, ctrl_1_bam: the coordinate-sorted,
  indexed HISAT2 alignments of ctrl_1, and no FASTQ files): that sample gets no alignment job,
  only the projection of its BAM, and its counts and .psi estimate are those of ctrl_1 from its
  FASTQ files through HISAT2 in the same run,
  byte for byte (the mapping files hold the same lines in another order); its ratio_ml, which
  quillon.estimate finds a little differently for another order of the lines, comes within 0.01;
- genome_index names an index built already: no index job, the alignment uses it;
- a sample with neither FASTQ files nor a bam stops the workflow with one message, and so does a
  GFF3 annotation for the genome roads.

Exit status 0 when every check passes, 1 when one fails, 77 when a tool is missing.
"""

import argparse
import csv
import os
import shutil
import subprocess
import sys
import time

FAILED = []
SAMPLES = ("ctrl_1", "treat_1")


def check(ok, what):
    print("%s: %s" % ("ok" if ok else "FAILED", what))
    if not ok:
        FAILED.append(what)
    return ok


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def write_tsv(path, header, rows):
    with open(path, "w") as f:
        f.write("\t".join(header) + "\n")
        for row in rows:
            f.write("\t".join(row) + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    src, work, bindir = os.path.abspath(a.source), os.path.abspath(a.work), os.path.abspath(a.bin)
    for tool in ("snakemake", "hisat2", "hisat2-build", "hisat2_extract_splice_sites.py", "STAR", "bowtie2",
                 "bowtie2-build", "samtools"):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return 77
    for prog in ("quillon.events", "quillon.sam2map", "quillon.estimate", "quillon.prior", "quillon.table"):
        if not os.access(os.path.join(bindir, prog), os.X_OK):
            print("skipped: %s is not built in %s" % (prog, bindir))
            return 77
    if "--db" not in subprocess.run([os.path.join(bindir, "quillon.sam2map"), "--help"], capture_output=True,
                                    text=True).stdout:
        print("skipped: quillon.sam2map has no --db")
        return 77
    has_psi = "--psi" in subprocess.run([os.path.join(bindir, "quillon.estimate"), "--help"], capture_output=True,
                                        text=True).stdout
    estimate = "psi" if has_psi else "ratio_ml"

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    study = os.path.join(work, "study")
    r = subprocess.run([sys.executable, os.path.join(src, "workflow", "tiny", "make_study.py"), "-o", study],
                       capture_output=True, text=True)
    if not check(r.returncode == 0, "make_study.py writes the study"):
        print(r.stderr)
        return 1
    sheet = {row["sample"]: row for row in read_tsv(os.path.join(study, "samples.tsv"))}
    write_tsv(os.path.join(study, "two.tsv"), ["sample", "fastq_1", "fastq_2"],
              [[s, sheet[s]["fastq_1"], sheet[s]["fastq_2"]] for s in SAMPLES])

    def snakemake(*extra, config=()):
        # Targets and options first: the words after --config are its settings.
        cmd = ["snakemake", "--cores", "4"] + list(extra) + [
            "--configfile", os.path.join(src, "workflow", "config.yaml"), "-d", study,
            "--config", "bin=" + bindir, "psi=" + ("true" if has_psi else "false")] + list(config)
        began = time.time()
        r = subprocess.run(cmd, cwd=src, capture_output=True, text=True)
        print("snakemake %s: %.1f s" % (" ".join(list(config) + list(extra)), time.time() - began))
        return r.returncode, r.stdout + r.stderr

    # The genome index of HISAT2, then a sample with genome alignments of its own: HISAT2's
    # alignments of ctrl_1, sorted by position and indexed, as ctrl_1_bam beside the two samples.
    index = os.path.join(study, "hisat2", "index")
    status, out = snakemake(os.path.join("hisat2", "index", "genome.1.ht2"),
                            os.path.join("hisat2", "index", "splice_sites.txt"),
                            config=["samples=two.tsv", "results=hisat2"])
    if not check(status == 0, "the HISAT2 index is built"):
        print(out[-3000:])
        return 1
    bam = os.path.join(study, "ctrl_1.bam")
    hisat = subprocess.Popen(["hisat2", "-p", "2", "--known-splicesite-infile", os.path.join(index, "splice_sites.txt"),
                              "-x", os.path.join(index, "genome"),
                              "-1", os.path.join(study, sheet["ctrl_1"]["fastq_1"]),
                              "-2", os.path.join(study, sheet["ctrl_1"]["fastq_2"])],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sort = subprocess.run(["samtools", "sort", "-o", bam, "-"], stdin=hisat.stdout, capture_output=True)
    hisat.stdout.close()
    ok = hisat.wait() == 0 and sort.returncode == 0 and subprocess.run(["samtools", "index", bam]).returncode == 0
    if not check(ok, "HISAT2 | samtools sort writes the sorted BAM of ctrl_1"):
        return 1
    write_tsv(os.path.join(study, "bam.tsv"), ["sample", "fastq_1", "fastq_2", "bam"],
              [[s, sheet[s]["fastq_1"], sheet[s]["fastq_2"], ""] for s in SAMPLES] + [["ctrl_1_bam", "", "", "ctrl_1.bam"]])
    status, out = snakemake("-n", config=["samples=bam.tsv", "results=hisat2"])
    jobs = {}
    for block in out.split("\nrule ")[1:]:
        wild = [line.split("sample=")[1] for line in block.splitlines() if line.strip().startswith("wildcards:")]
        jobs.setdefault(block.split(":")[0], []).extend(wild)
    check(status == 0 and jobs.get("project") == ["ctrl_1_bam"] and sorted(jobs.get("align", [])) == list(SAMPLES),
          "the sample with a bam is projected, not aligned, and the others aligned (%s)"
          % {k: v for k, v in jobs.items() if k in ("project", "align")})

    # The three roads; through HISAT2 with the sample of the BAM.
    tables = {}
    for road in ("hisat2", "star", "forms"):
        sheet_file = "bam.tsv" if road == "hisat2" else "two.tsv"
        status, out = snakemake(config=["samples=" + sheet_file, "aligner=" + road, "results=" + road])
        if not check(status == 0, "aligner: %s runs" % road):
            print(out[-3000:])
            return 1
        tables[road] = read_tsv(os.path.join(study, road, "table.tsv"))
    events = read_tsv(os.path.join(study, "hisat2", "events.events.tsv"))
    for road, table in tables.items():
        check(sorted(r["name"] for r in table) == sorted(e["name"] for e in events)
              and all(r[s + ".ratio_ml"] not in ("", "NA") for r in table for s in SAMPLES),
              "%s: the table has the %d events in both samples" % (road, len(events)))
    with open(os.path.join(study, "star", "index", "star", "Log.out"), errors="replace") as f:
        star_log = f.read()
    check("--genomeSAindexNbases 7" in star_log, "STAR's suffix-array index fits the genome of 254,269 bases (7)")

    # Against the truth.
    truth_path = os.path.join(work, "truth.tsv")
    r = subprocess.run([sys.executable, os.path.join(src, "workflow", "tiny", "event_truth.py"), "--study", study,
                        "--events", os.path.join(study, "hisat2", "events.events.tsv"), "-o", truth_path])
    check(r.returncode == 0, "event_truth.py writes the truth")
    truth = {row["name"]: row for row in read_tsv(truth_path)}
    errors = {}
    for road, table in tables.items():
        for column in sorted({estimate, "ratio_ml"}):
            e = [abs(float(row[s + "." + column]) - float(truth[row["name"]][s + ".psi"]))
                 for row in table for s in SAMPLES
                 if row[s + "." + column] != "NA" and truth[row["name"]][s + ".psi"] != "NA"]
            errors[road, column] = sum(e) / len(e)
            print("%-6s %-8s mean absolute error %.4f over %d estimates" % (road, column, errors[road, column], len(e)))
    for road in ("hisat2", "star"):
        for column in sorted({estimate, "ratio_ml"}):
            check(errors[road, column] <= errors["forms", column] + 0.002,
                  "%s's %s is as close to the truth as the forms road's (%.4f, %.4f)"
                  % (road, column, errors[road, column], errors["forms", column]))

    # The sample of the BAM against the same reads from their FASTQ files.
    runs = os.path.join(study, "hisat2", "runs")
    for ext in (".nums",) + ((".psi",) if has_psi else ()):
        with open(os.path.join(runs, "ctrl_1_bam" + ext), "rb") as f, open(os.path.join(runs, "ctrl_1" + ext), "rb") as g:
            check(f.read() == g.read(), "ctrl_1%s from its BAM is that from its FASTQ files" % ext)
    gap = max(abs(float(row["ctrl_1_bam.ratio_ml"]) - float(row["ctrl_1.ratio_ml"])) for row in tables["hisat2"])
    check(gap <= 0.01, "its ratio_ml within 0.01 of the FASTQ files' (at most %.4f apart)" % gap)
    with open(os.path.join(study, "hisat2", "logs", "project", "ctrl_1_bam.sam2map.log")) as f:
        check("sorted by position" in f.read(), "the converter took the BAM as sorted by position")

    # A genome index built already: no index job, and the alignment uses it.
    given = os.path.join(study, "hisat2", "index", "genome")
    status, out = snakemake("-n", "-p", config=["samples=two.tsv", "genome_index=" + given, "results=given"])
    rules = {block.split(":")[0] for block in out.split("\nrule ")[1:]}
    check(status == 0 and "index" not in rules and "align" in rules and ("-x " + given + " ") in out,
          "genome_index: no index job, and hisat2 -x the given index (rules: %s)" % ", ".join(sorted(rules)))

    # Sheets and annotations the roads cannot take.
    write_tsv(os.path.join(study, "none.tsv"), ["sample", "fastq_1", "fastq_2", "bam"],
              [["ctrl_1", "", "", ""], ["treat_1", sheet["treat_1"]["fastq_1"], sheet["treat_1"]["fastq_2"], ""]])
    status, out = snakemake("-n", config=["samples=none.tsv", "results=none"])
    check(status != 0 and "sample sheet 'none.tsv', line 2: sample 'ctrl_1' needs fastq_1 and fastq_2, or a bam" in out,
          "a sample with neither FASTQ files nor a bam is refused")
    with open(os.path.join(study, "annotation.gff3"), "w") as f:
        f.write("##gff-version 3\nchr1\tsim\tgene\t1\t100\t.\t+\t.\tID=g1\n")
    status, out = snakemake("-n", config=["samples=two.tsv", "annotation=annotation.gff3", "results=gff"])
    check(status != 0 and "the annotation 'annotation.gff3' is GFF3, but the aligner hisat2 learns the splice sites "
          "from a GTF file" in out, "a GFF3 annotation is refused for the genome roads")

    if FAILED:
        print("%d checks failed" % len(FAILED))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
