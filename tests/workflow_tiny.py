#!/usr/bin/env python3
"""The workflow on the tiny study, with Debian's snakemake and HISAT2 and the built programs.

  workflow_tiny.py --source SRC --bin BUILD --work DIR

The study is made with workflow/tiny/make_study.py into DIR/study, and the workflow runs on it as
docs/workflow.md says (snakemake --cores 2 --configfile workflow/config.yaml -d STUDY), with the
programs of BUILD. Checks:

- a dry run lists every rule, and every job declares its memory and run time;
- every option key of the configuration reaches its program's command line, and every program
  gets its threads;
- the study's MultiQC report, made by Debian's multiqc, holds quillon's sections, the aligner's
  (HISAT2's summary, which MultiQC's Bowtie 2 / HiSAT2 module reads) and a row of time and memory for every job; with the .psi estimate, each called event
  has its picture, a PNG of the two conditions side by side;
- the run succeeds; the table has a column group per sample and a line per event of the events
  table, in name order, with its gene; the temporary files (mapping files, first estimates) are
  gone, the results users need (and the genome index) are there; each sample's read length is
  the one of its reads;
- the study's 48 events are too few for a prior: the final estimates use a flat one, and the
  warning of it is in the summary at the end of the workflow's output, which shows every warning
  of the logs; prior: learn learns one, which changes ratio_map and leaves ratio_ml as it was;
- a read_length in the configuration that is not the reads' stops the workflow, and the end of
  its output tells why;
- events of the genes whose shares the study moves, with a true change of 0.1 or more and at
  least 100 reads in every sample, differ between the conditions in the simulated direction,
  by at least half the true change; unchanged events with as many reads differ by less;
- with the .psi estimate, quillon.diff compares the two conditions: every event is in its table;
  of those with at least 100 reads in every sample, the events of the moved genes with a true
  change of 0.1 or more are more likely to change than every event of an unchanged gene, those
  with a true change of 0.2 or more are called, in the simulated direction, and no event of an
  unchanged gene is; the volcano plot is drawn;
- a second run does nothing, and its dry run says so;
- a sample whose FASTQ file is missing stops the workflow with Snakemake's error naming the
  file, and no table is made;
- psi: true asks quillon.estimate for --psi, and fails with one message when it has none;
- through Snakemake's cluster executor, with the sbatch line of docs/workflow.md standing in for a
  submission (Slurm does not run here), the jobs get their threads, memory and run time, and
  give the same fragment sizes;
- workflow/rulegraph.svg shows the rule graph of the Snakefile as it is;
- every example of the pages on the tiny study (docs/workflow.md, and those of quillon.table and
  quillon.diff) that shows its output gives that output,
  run on this study and its results, and so does the summary at the end of the run.

Exit status 0 when every check passes, 1 when one fails, 77 when a tool is missing.
"""

import argparse
import csv
import html
import os
import re
import shutil
import subprocess
import sys
import time

FAILED = []


def check(ok, what):
    print("%s: %s" % ("ok" if ok else "FAILED", what))
    if not ok:
        FAILED.append(what)
    return ok


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


# The pages whose examples run on the tiny study and its results.
PAGES = ("docs/workflow.md", "docs/quillon.table.md", "docs/quillon.diff.md")


def readme_examples(src, study, bindir, work, run_output):
    """The shell examples of the pages on the tiny study (PAGES) that are followed by their output,
    run in a folder where tiny/ is the study and build/ the programs; (command, expected, got)."""
    section = ""
    for page in PAGES:
        with open(os.path.join(src, page)) as f:
            section += f.read()
    # An sh block, a blank line, then a block without a language: a command and its output.
    pairs = re.findall(r"^```sh\n((?:(?!```).*\n)*?)```\n\n```\n((?:(?!```).*\n)*?)```$", section, re.M)
    root = os.path.join(work, "readme")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    os.symlink(study, os.path.join(root, "tiny"))
    os.symlink(bindir, os.path.join(root, "build"))
    os.symlink(os.path.join(src, "workflow"), os.path.join(root, "workflow"))
    out = []
    for command, expected in pairs:
        if command.startswith("snakemake "):
            # The run itself: what it prints at its end.
            got = run_output[run_output.rfind("quillon workflow: "):]
        else:
            got = subprocess.run(["bash", "-c", command], cwd=root, capture_output=True, text=True).stdout
        out.append((command.strip(), expected, got))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    src, work = os.path.abspath(a.source), os.path.abspath(a.work)
    bindir = os.path.abspath(a.bin)
    for tool in ("snakemake", "hisat2", "hisat2-build", "hisat2_extract_splice_sites.py", "multiqc"):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return 77
    for prog in ("quillon.events", "quillon.sam2map", "quillon.estimate", "quillon.prior", "quillon.table",
                 "quillon.diff"):
        if not os.access(os.path.join(bindir, prog), os.X_OK):
            print("skipped: %s is not built in %s" % (prog, bindir))
            return 77

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    study = os.path.join(work, "study")
    began = time.time()
    r = subprocess.run([sys.executable, os.path.join(src, "workflow", "tiny", "make_study.py"), "-o", study])
    print("make_study.py: %.1f s" % (time.time() - began))
    if not check(r.returncode == 0, "make_study.py writes the study"):
        return 1

    estimate_help = subprocess.run([os.path.join(bindir, "quillon.estimate"), "--help"], capture_output=True,
                                   text=True).stdout
    has_psi = "--psi" in estimate_help
    # The command of docs/workflow.md, with the programs of this build (--config takes the words after it).
    common = ["--configfile", os.path.join(src, "workflow", "config.yaml"), "-d", study,
              "--config", "bin=" + bindir, "psi=" + ("true" if has_psi else "false")]
    base = ["snakemake", "--cores", "2"] + common

    def snakemake(*extra, config=()):
        cmd = base + list(config) + list(extra)
        began = time.time()
        r = subprocess.run(cmd, cwd=src, capture_output=True, text=True)
        print("snakemake %s: %.1f s" % (" ".join(list(config) + list(extra)) or "(the run)", time.time() - began))
        return r.returncode, r.stdout + r.stderr

    # A dry run: every rule, and every job's resources.
    status, out = snakemake("-n")
    check(status == 0, "the dry run succeeds")
    jobs = [block for block in out.split("\nrule ")[1:]]
    rules = sorted({block.split(":")[0] for block in jobs})
    expected_rules = sorted(["align", "events", "final", "first", "index", "prior", "read_length", "splice_sites",
                             "table", "qc", "benchmarks", "multiqc"] + (["diff", "event_pictures"] if has_psi else []))
    check(rules == expected_rules, "the dry run lists the rules (%s)" % ", ".join(rules))
    check(len(jobs) == 3 + 4 * 4 + 1 + 1 + 3 + 2 * has_psi,
          "%d jobs but the final one: %d" % (24 + 2 * has_psi, len(jobs)))
    for block in jobs:
        res = [line for line in block.splitlines() if line.strip().startswith("resources:")]
        name = block.split(":")[0]
        check(bool(res) and "mem_mb=" in res[0] and "runtime=" in res[0],
              "job of rule %s declares mem_mb and runtime" % name)

    # Every option key reaches its program, and every program its threads: the commands of a dry
    # run (-p prints them), with each key set to an option of its own.
    keys = {"events_options": "--max-flank 77", "sam2map_options": "--skip-duplicates",
            "estimate_options": "--read-size=75", "prior_options": "-n 33", "table_options": "--allow-missing",
            "diff_options": "--min-change 0.15", "aligner_options": "--no-softclip", "index_options": "--seed 5"}
    threads = {"events": 3, "index": 5, "align": 6, "sam2map": 4, "estimate": 7, "prior": 2, "table": 8, "diff": 9}
    threads_config = "threads={%s}" % ",".join("%s: %d" % kv for kv in threads.items())
    status, out = snakemake("-n", "-p", "--cores", "9",
                            config=["%s=%s" % kv for kv in keys.items()] + [threads_config, "results=keys"])
    check(status == 0, "the dry run with every option key succeeds")
    commands = {block.split(":")[0]: block for block in out.split("\nrule ")[1:]}
    for key, text in keys.items():
        rule = {"events_options": "events", "sam2map_options": "align", "estimate_options": "first",
                "prior_options": "prior", "table_options": "table", "diff_options": "diff", "aligner_options": "align",
                "index_options": "index"}[key]
        if rule in commands:
            check(text in commands[rule], "%s reaches the command of rule %s" % (key, rule))
    for rule, flag_text in (("events", "quillon.events -t 3"), ("index", "-p 5"), ("align", "hisat2 -p 6"),
                            ("align", "quillon.sam2map --db"), ("align", "-t 4"), ("first", "-t 7"), ("final", "-t 7"),
                            ("prior", "--threads 2"), ("table", "-t 8"), ("diff", "-t 9")):
        if rule in commands:
            check(flag_text in commands[rule], "rule %s runs '%s'" % (rule, flag_text))

    # The run.
    status, out = snakemake()
    if not check(status == 0, "the workflow runs"):
        print(out[-4000:])
        return 1
    results = os.path.join(study, "results")
    run_output = out
    # Every warning of the logs at the end of the output: here the flat prior's.
    summary = out[out.rfind("quillon workflow: "):]
    print(summary.rstrip())
    flat_warning = ("results/logs/prior.log: prior.py: warning: the study has 48 events with 20 or more read ends in "
                    "a sample, fewer than the 1000 a prior is learned from (prior_min_events): the final estimates use "
                    "a flat prior (prior: learn learns one all the same)")
    check(summary.startswith("quillon workflow: 1 warning in the logs of the study:\n  " + flat_warning),
          "the workflow's output ends with the warnings of its logs")
    with open(os.path.join(results, "prior.irm")) as f:
        check(f.read() == "#psi\tCA\tAD\tAA\tIR\tCS\n" + "1\t1\t1\t1\t1\n" * 1000, "the prior is flat")
    for gone in ("events.forms.fa", "mapped", "first"):
        path = os.path.join(results, gone)
        check(not os.path.exists(path) or (os.path.isdir(path) and not any(
            files for _, _, files in os.walk(path))), "temporary %s is gone" % gone)
    samples = [row["sample"] for row in read_tsv(os.path.join(study, "samples.tsv"))]
    kept = ["table.tsv", "events.bed", "events.events.tsv", "prior.irm", "index/genome.1.ht2", "index/splice_sites.txt",
            "multiqc_report.html"]
    for s in samples:
        kept += ["fzm/%s.fzm" % s] + ["runs/%s%s" % (s, ext) for ext in (".ratio", ".nums", ".log")]
        kept += ["logs/align/%s.hisat2.log" % s, "logs/align/%s.sam2map.log" % s, "read_length/%s.txt" % s]
        kept += ["qc/%s.sam2map.qc" % s, "qc/%s.estimate.qc" % s]
        if has_psi:
            kept.append("runs/%s.psi" % s)
    if has_psi:
        kept += ["diff.diff.tsv", "diff.svg", "logs/diff.log"]
    missing = [k for k in kept if not os.path.exists(os.path.join(results, k))]
    check(not missing, "the results users need are kept (missing: %s)" % missing)
    lengths = set()
    for s in samples:
        with open(os.path.join(results, "read_length", s + ".txt")) as f:
            lengths.add(f.read())
    check(lengths == {"75\n"}, "each sample's read length is that of its reads, 75 (%s)" % sorted(lengths))

    # With HISAT2 and transcripts: true (the default), each final run took the transcript estimate
    # of its sample: its record says so, and its .psi rests on the transcripts for most events.
    if has_psi and "--tx" in estimate_help:
        for s in samples:
            with open(os.path.join(results, "runs", s + ".run")) as f:
                check("tx\tyes\n" in f.read(), "the run of %s says tx yes" % s)
            psi = read_tsv(os.path.join(results, "runs", s + ".psi"))
            on_tx = sum(1 for r in psi if r["evidence"] == "transcripts" and r["psi"] == r["tx_psi"])
            check(psi and on_tx >= len(psi) * 3 // 4, "the .psi of %s rests on the transcripts for %d of %d events"
                  % (s, on_tx, len(psi)))

    # The table: every event and sample.
    with open(os.path.join(results, "table.tsv")) as f:
        header = f.readline().rstrip("\n").split("\t")
    columns = ["ratio_ml", "ratio_map", "reads"] + (["psi", "psi_low", "psi_high"] if has_psi else [])
    expected = ["name", "type", "gene_id", "gene_name"] + ["%s.%s" % (s, c) for s in samples for c in columns]
    check(header == expected, "the table's header: %s" % " ".join(header[:8]))
    table = read_tsv(os.path.join(results, "table.tsv"))
    events = read_tsv(os.path.join(results, "events.events.tsv"))
    check([r["name"] for r in table] == sorted((e["name"] for e in events), key=lambda n: n.encode()),
          "the table has the %d events of the events table in name order (it has %d)" % (len(events), len(table)))
    genes = {e["name"]: (e["gene_id"], e["gene_name"], e["type"]) for e in events}
    check(all(genes.get(r["name"]) == (r["gene_id"], r["gene_name"], r["type"]) for r in table),
          "each line has its event's gene and type")
    check(all(r[s + "." + c] not in ("", "NA") for r in table for s in samples for c in ("ratio_ml", "reads")),
          "every event has a ratio and reads in every sample")

    # The simulated changes.
    truth_path = os.path.join(work, "truth.tsv")
    r = subprocess.run([sys.executable, os.path.join(src, "workflow", "tiny", "event_truth.py"), "--study", study,
                        "--events", os.path.join(results, "events.events.tsv"), "-o", truth_path])
    check(r.returncode == 0, "event_truth.py writes the truth")
    truth = {row["name"]: row for row in read_tsv(truth_path)}
    conditions = {}
    for row in read_tsv(os.path.join(study, "samples.tsv")):
        conditions.setdefault(row["condition"], []).append(row["sample"])
    first, second = list(conditions)
    estimate = "psi" if has_psi else "ratio_ml"
    changed, steady = [], []
    for row in table:
        t = truth[row["name"]]
        if t["delta"] == "NA" or min(int(row[s + ".reads"]) for s in samples) < 100:
            continue
        vals = {c: [float(row[s + "." + estimate]) for s in conditions[c]] for c in conditions}
        seen = sum(vals[second]) / len(vals[second]) - sum(vals[first]) / len(vals[first])
        delta = float(t["delta"])
        if t["gene_changes"] == "yes" and abs(delta) >= 0.1:
            changed.append((row["name"], delta, seen))
        elif t["gene_changes"] == "no":
            steady.append((row["name"], delta, seen))
    print("%d changed events with 100 reads or more in every sample (%s), %d unchanged" % (
        len(changed), estimate, len(steady)))
    for name, delta, seen in changed:
        print("  %-12s true change %+.3f, estimated %+.3f" % (name, delta, seen))
    check(len(changed) >= 8, "at least 8 such changed events")
    check(all(seen * delta > 0 and abs(seen) >= abs(delta) / 2 for _, delta, seen in changed),
          "each changes in the simulated direction, by at least half the true change")
    steady_mean = sum(abs(seen) for _, _, seen in steady) / max(1, len(steady))
    changed_least = min([abs(seen) for _, _, seen in changed] or [0.0])
    print("mean estimated change of unchanged events: %.3f; least of the changed: %.3f" % (steady_mean,
                                                                                          changed_least))
    check(steady_mean < changed_least, "unchanged events move less on average than any changed one")

    # The comparison of the two conditions.
    if has_psi:
        diff = read_tsv(os.path.join(results, "diff.diff.tsv"))
        check([r["name"] for r in diff] == [r["name"] for r in table], "the comparison has every event in name order")
        calls = {r["name"]: r for r in diff}
        prob = lambda name: float(calls[name]["prob"])
        least = min(prob(name) for name, _, _ in changed)
        most = max(prob(name) for name, _, _ in steady)
        check(least > most, "each changed event is more likely to change (prob %.3f or more) than any unchanged one "
                            "(%.3f or less)" % (least, most))
        large = [(name, delta) for name, delta, _ in changed if abs(delta) >= 0.2]
        missed = [name for name, delta in large if calls[name]["call"] != "yes" or float(calls[name]["delta"]) * delta <= 0]
        check(len(large) >= 8 and not missed, "quillon.diff calls each of the %d events changed by 0.2 or more, in the "
                                              "simulated direction (missed: %s)" % (len(large), missed))
        wrong = [name for name, _, _ in steady if calls[name]["call"] == "yes"]
        check(not wrong, "and none of the %d unchanged events with as many reads (called: %s)" % (len(steady), wrong))
        print("quillon.diff: %d calls in all, %s" % (sum(1 for r in diff if r["call"] == "yes"),
                                                   open(os.path.join(results, "logs", "diff.log")).read().strip()))
        with open(os.path.join(results, "diff.svg")) as f:
            svg = f.read()
        check(svg.startswith("<?xml") and svg.count("<circle") >= len(diff) and svg.rstrip().endswith("</svg>"),
              "the volcano plot has a point per event")
        with open(os.path.join(src, "workflow", "volcano.svg")) as f:
            check(f.read() == svg, "workflow/volcano.svg, the picture of docs/quillon.diff.md, is the plot of this run")

    # The report: quillon's sections, the aligner's, and every job's time and memory.
    with open(os.path.join(results, "multiqc_report.html")) as f:
        report = f.read()
    sections = ["quillon_fragment_sizes", "quillon_evidence", "quillon_psi_CA", "quillon_warnings", "quillon_facts",
                "quillon_benchmarks", "bowtie2"]
    check(all('id="%s"' % s in report for s in sections) and "Time and memory of every job" in report,
          "the report has quillon's sections and the aligner's (missing: %s)"
          % [s for s in sections if 'id="%s"' % s not in report])
    stats = read_tsv(os.path.join(results, "multiqc_report_data", "multiqc_general_stats.txt"))
    Q = "quillon_general_mqc-generalstats-quillon_general-"
    check(sorted(r["Sample"] for r in stats) == sorted(samples) and all(
        float(r[Q + "pairs_in"]) == 60000 and 200 < float(r[Q + "fragment_mean"]) < 300
        and float(r["Bowtie 2 / HiSAT2_mqc-generalstats-bowtie_2_hisat2-overall_alignment_rate"]) > 50 for r in stats),
          "its general statistics: every sample's pairs, fragment size and alignment rate")
    for sample in samples:
        with open(os.path.join(results, "qc", sample + ".sam2map.qc")) as f:
            record = f.read()
        check("\nlibrary_strand\tfr\n" in record, "%s's quality record holds the library's strand (fr)" % sample)
    benchmarks = read_tsv(os.path.join(results, "multiqc_report_data", "multiqc_quillon_benchmarks_table.txt"))
    jobs_timed = sorted(r["Sample"] for r in benchmarks)
    expected_jobs = sorted(["events", "index", "splice_sites", "prior", "table"] + (["diff"] if has_psi else []) +
                           ["%s %s" % (step, s) for step in ("align", "read_length", "first", "final") for s in samples])
    check(jobs_timed == expected_jobs, "a row of time and memory for each job (%s)" % ", ".join(jobs_timed))
    if has_psi:
        called = sorted(r["name"] for r in diff if r["call"] == "yes")
        # (Snakemake keeps a .snakemake_timestamp in a folder that is an output.)
        pictures = sorted(p for p in os.listdir(os.path.join(results, "events")) if not p.startswith("."))
        check(pictures == [c + ".png" for c in called], "a picture of each called event (%d)" % len(called))
        sizes = set()
        for p in pictures:
            with open(os.path.join(results, "events", p), "rb") as f:
                head = f.read(24)
            sizes.add((head[:8] == b"\x89PNG\r\n\x1a\n", int.from_bytes(head[16:20], "big")))
        check(sizes == {(True, 1960)}, "each a PNG of the groups side by side (%s)" % sizes)

    # A second run does nothing.
    table_time = os.stat(os.path.join(results, "table.tsv")).st_mtime_ns
    status, out = snakemake("-n")
    check(status == 0 and "Nothing to be done" in out, "the dry run after the run has nothing to do")
    status, out = snakemake()
    check(status == 0 and "Nothing to be done" in out, "a second run does nothing")
    check(os.stat(os.path.join(results, "table.tsv")).st_mtime_ns == table_time, "the table is untouched")

    # prior: learn learns a prior all the same: ratio_map moves, ratio_ml stays.
    status, out = snakemake(config=["prior=learn", "results=learn"])
    check(status == 0, "prior: learn runs")
    with open(os.path.join(study, "learn", "prior.irm")) as f:
        learned = f.read()
    check(learned.count("\n") == 1001 and "1\t1\t1\t1\t1\n" * 1000 not in learned, "prior: learn learns a prior")
    learn_table = read_tsv(os.path.join(study, "learn", "table.tsv"))
    check(all(a[s + ".ratio_ml"] == b[s + ".ratio_ml"] for a, b in zip(table, learn_table) for s in samples),
          "ratio_ml is that of the flat prior's run")
    check(any(a[s + ".ratio_map"] != b[s + ".ratio_map"] for a, b in zip(table, learn_table) for s in samples),
          "ratio_map is not")

    # A read length in the configuration that the reads do not have.
    status, out = snakemake(config=["read_length=50", "results=length"])
    check(status != 0, "read_length: 50 with reads of 75 bases stops the workflow")
    check("quillon workflow: the log of a failed job, length/logs/read_length/" in out and
          "the configuration's read_length is 50, but the reads are 75 bases long (20000 of the first 20000 "
          "aligned ends); remove read_length from the configuration to take each sample's own" in out,
          "and the end of its output says why")
    check(not os.path.exists(os.path.join(study, "length", "table.tsv")), "no table")

    # A sample whose FASTQ file is missing.
    rows = read_tsv(os.path.join(study, "samples.tsv"))
    rows[2]["fastq_1"] = "reads/lost_1.fq.gz"
    with open(os.path.join(study, "lost.tsv"), "w") as f:
        f.write("\t".join(rows[0].keys()) + "\n")
        for row in rows:
            f.write("\t".join(row.values()) + "\n")
    status, out = snakemake(config=["samples=lost.tsv", "results=lost"])
    check(status != 0, "a missing FASTQ file stops the workflow")
    check("MissingInputException" in out and "reads/lost_1.fq.gz" in out,
          "with Snakemake's error naming the file")
    check(not os.path.exists(os.path.join(study, "lost", "table.tsv")), "and no table")
    check(not os.path.exists(os.path.join(study, "lost")), "nor any result")

    # psi: true needs quillon.estimate --psi.
    if not has_psi:
        status, out = snakemake("-n", config=["psi=true", "results=psi"])
        check(status != 0 and "the configuration asks for psi: true, but %s has no --psi option; set psi: false"
              % os.path.join(bindir, "quillon.estimate") in out, "psi: true without --psi fails with one message")
    status, out = snakemake("-n", config=["psi=maybe"])
    check(status != 0 and "the configuration's 'psi' is 'maybe', where true or false is needed" in out,
          "psi: maybe is refused")

    # The cluster executor, on the first jobs of one sample: the submit command is the sbatch line
    # of docs/workflow.md, echoed to a file, and the job script is run at once.
    submit = ("echo sbatch --cpus-per-task={threads} --mem={resources.mem_mb} --time={resources.runtime} "
              "--job-name={rule} >> submitted.txt && bash")
    cmd = ["snakemake", "cluster/fzm/%s.fzm" % samples[0], "--jobs", "2", "--cluster-sync", submit] + common
    began = time.time()
    # Snakemake looks at running cluster jobs every 10 seconds, every second with CI=true.
    r = subprocess.run(cmd + ["results=cluster"], cwd=src, capture_output=True, text=True,
                       env=dict(os.environ, CI="true"))
    print("snakemake --cluster-sync: %.1f s" % (time.time() - began))
    if not check(r.returncode == 0, "the cluster executor runs the jobs"):
        print((r.stdout + r.stderr)[-3000:])
    with open(os.path.join(study, "submitted.txt")) as f:
        submitted = f.read()
    # events, splice_sites and index may come in any order, align after them.
    lines = submitted.splitlines()
    check(sorted(lines[:3]) == ["sbatch --cpus-per-task=1 --mem=1000 --time=10 --job-name=splice_sites",
                                "sbatch --cpus-per-task=1 --mem=2000 --time=30 --job-name=events",
                                "sbatch --cpus-per-task=2 --mem=8000 --time=240 --job-name=index"]
          and lines[3:] == ["sbatch --cpus-per-task=2 --mem=8000 --time=240 --job-name=align"],
          "each job is submitted with its threads, memory and run time:\n" + submitted)
    with open(os.path.join(study, "cluster", "fzm", samples[0] + ".fzm")) as f, \
            open(os.path.join(results, "fzm", samples[0] + ".fzm")) as g:
        check(f.read() == g.read(), "the job gives the fragment sizes of the local run")

    # The examples of the pages.
    examples = readme_examples(src, study, bindir, work, run_output)
    check(len(examples) >= 5, "the pages on the tiny study have %d examples with their output" % len(examples))
    for command, expected, got in examples:
        check(got == expected, "the example gives the output its page shows: %s\n--- page:\n%s--- run:\n%s"
              % (command, expected, got))

    # The picture of the rule graph is that of the Snakefile.
    r = subprocess.run(base + ["--rulegraph"], cwd=src, capture_output=True, text=True)
    labels = dict(re.findall(r'^\s*(\d+)\[label = "([^"]+)"', r.stdout, re.M))
    graph = sorted((labels[a], labels[b]) for a, b in re.findall(r"^\s*(\d+) -> (\d+)", r.stdout, re.M))
    with open(os.path.join(src, "workflow", "rulegraph.svg")) as f:
        svg = html.unescape(f.read())
    nodes = dict(re.findall(r'class="node">\s*<title>(\d+)</title>.*?<text[^>]*>([^<]+)</text>', svg, re.S))
    pictured = sorted((nodes[a], nodes[b]) for a, b in re.findall(r'class="edge">\s*<title>(\d+)->(\d+)</title>', svg))
    check(len(graph) > 0 and graph == pictured,
          "workflow/rulegraph.svg shows the rule graph (remake it as docs/workflow.md says):\n%s\n%s" % (graph, pictured))

    if FAILED:
        print("%d checks failed" % len(FAILED))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
