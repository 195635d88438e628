# The study's report, included by the Snakefile: MultiQC's report (results/multiqc_report.html)
# of the samples' quality records (quillon.qc), the aligner's own logs, and the CPU time and
# peak memory of every job (Snakemake's benchmark files); with a comparison, the picture of each
# called event, the two conditions side by side (results/events/EVENT.png, quillon.plot).
#
# The report's plots are flat images (multiqc --flat): Debian's MultiQC takes the library of its
# interactive plots from the web, so that they stay blank on a machine without access to it.

import json

QC = program("quillon.qc")
PLOT = program("quillon.plot")
MULTIQC = str(setting("multiqc", "multiqc"))
MULTIQC_CONFIG = os.path.join(workflow.basedir, "multiqc_config.yaml")

# The benchmark files of the steps, as the Snakefile's rules write them: the index only where the
# workflow builds one, the alignment of the samples with FASTQ files, the projection of those
# with genome alignments of their own.
BUILDS_INDEX = ALIGNER == "forms" or not GENOME_INDEX
BENCHMARKS = (
    [OUT + "/benchmarks/" + b + ".tsv" for b in ("events", "prior", "table")]
    + ([OUT + "/benchmarks/index.tsv"] if BUILDS_INDEX and TO_ALIGN else [])
    + ([OUT + "/benchmarks/splice_sites.tsv"] if ALIGNER == "hisat2" and TO_ALIGN else [])
    + expand(OUT + "/benchmarks/align/{sample}.tsv", sample=TO_ALIGN)
    + expand(OUT + "/benchmarks/project/{sample}.tsv", sample=ALIGNED)
    + expand(OUT + "/benchmarks/{step}/{sample}.tsv", step=("read_length", "first", "final"), sample=SAMPLES)
    + ([OUT + "/benchmarks/diff.tsv"] if COMPARE else [])
)
# The aligner's own log of each sample it aligned, which MultiQC reads.
ALIGNER_LOG = {"forms": "bowtie2", "hisat2": "hisat2", "star": "star"}[ALIGNER]

REPORT_TARGETS = [OUT + "/multiqc_report.html"] + ([OUT + "/events"] if COMPARE else [])


rule qc:
    input:
        sam2map=expand(OUT + "/qc/{sample}.sam2map.qc", sample=SAMPLES),
        estimate=expand(OUT + "/qc/{sample}.estimate.qc", sample=SAMPLES),
    output:
        directory(OUT + "/qc/multiqc"),
    params:
        qc=QC,
        records=" ".join(
            shlex.quote(s + "=" + OUT + "/qc/" + s + ext) for s in SAMPLES for ext in (".sam2map.qc", ".estimate.qc")
        ),
    log:
        OUT + "/logs/qc.log",
    threads: 1
    resources:
        **resources_of("report", 2000, 10),
    shell:
        "mkdir -p {output:q} && {params.qc} -o {output:q} {params.records} 2> {log:q}"


rule benchmarks:
    input:
        BENCHMARKS,
    output:
        OUT + "/qc/benchmarks_mqc.json",
    threads: 1
    resources:
        **resources_of("report", 2000, 10),
    run:
        # A row per job: the rule and sample from the benchmark file's path, then what
        # Snakemake measured (s: wall-clock seconds, cpu_time: seconds, max_rss: MiB).
        rows = {}
        for path in input:
            rel = os.path.relpath(path, OUT + "/benchmarks")[: -len(".tsv")]
            step, _, sample = rel.partition("/")
            with open(path) as f:
                lines = f.read().splitlines()
            values = dict(zip(lines[0].split("\t"), lines[-1].split("\t")))
            number = lambda k: float(values[k]) if values.get(k, "NA") not in ("NA", "-", "") else 0.0
            rows[step + (" " + sample if sample else "")] = {
                "rule": step,
                "sample": sample or "(study)",
                "wall_s": round(number("s"), 2),
                "cpu_s": round(number("cpu_time"), 2),
                "max_rss_mb": round(number("max_rss"), 1),
            }
        headers = {
            "rule": {"title": "Rule"},
            "sample": {"title": "Sample"},
            "wall_s": {"title": "Wall time (s)", "format": "{:,.2f}"},
            "cpu_s": {"title": "CPU time (s)", "format": "{:,.2f}", "scale": "OrRd"},
            "max_rss_mb": {"title": "Peak memory (MB)", "format": "{:,.1f}", "scale": "Blues"},
        }
        report = {
            "id": "quillon_benchmarks",
            "parent_id": "quillon",
            "parent_name": "quillon",
            "section_name": "Time and memory of every job",
            "description": "What each job of the workflow took: wall-clock and CPU time, and peak memory "
            "(resident set size), from Snakemake's benchmark files. Total CPU time: %.1f s."
            % sum(r["cpu_s"] for r in rows.values()),
            "plot_type": "table",
            "pconfig": {"id": "quillon_benchmarks_table", "col1_header": "Job", "sortRows": False},
            "headers": headers,
            "data": rows,
        }
        with open(output[0], "w") as f:
            json.dump(report, f, indent=1)


if COMPARE:

    rule event_pictures:
        input:
            table=OUT + "/diff.diff.tsv",
            runs=expand(OUT + "/runs/{sample}{ext}", sample=SAMPLES, ext=RUN_FILES),
        output:
            directory(OUT + "/events"),
        params:
            plot=PLOT,
            names=shlex.quote(",".join(CONDITIONS)),
            a=" ".join(shlex.quote(OUT + "/runs/" + s) for s in SAMPLES if SAMPLES[s]["condition"] == CONDITIONS[0]),
            b=" ".join(shlex.quote(OUT + "/runs/" + s) for s in SAMPLES if SAMPLES[s]["condition"] == CONDITIONS[1]),
        log:
            OUT + "/logs/events_pictures.log",
        threads: 1
        resources:
            **resources_of("report", 2000, 10),
        shell:
            "mkdir -p {output:q} && {params.plot} --called {input.table:q} -o {output:q}/{{}}.png --names {params.names}"
            " --a {params.a} --b {params.b} 2> {log:q}"


rule multiqc:
    input:
        qc=OUT + "/qc/multiqc",
        benchmarks=OUT + "/qc/benchmarks_mqc.json",
        aligner=expand(OUT + "/logs/align/{sample}." + ALIGNER_LOG + ".log", sample=TO_ALIGN),
    output:
        OUT + "/multiqc_report.html",
    params:
        multiqc=MULTIQC,
        config=MULTIQC_CONFIG,
        folder=OUT,
    log:
        OUT + "/logs/multiqc.log",
    threads: 1
    resources:
        **resources_of("report", 2000, 10),
    shell:
        "{params.multiqc} --force --quiet --flat --config {params.config:q} --outdir {params.folder:q}"
        " --filename multiqc_report.html {input.qc:q} {input.benchmarks:q} {params.folder:q}/logs > {log:q} 2>&1"
