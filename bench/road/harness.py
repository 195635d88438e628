"""The realistic road of quillon as building blocks, for the benchmarks that walk it.

A real annotation from a Debian package, a random genome made for it, read pairs drawn from its
whole transcripts (example/simulate_rnaseq.py), then the tools on the same reads:

  quillon.events -> bowtie2-build -> bowtie2 -k 20 | quillon.sam2map -> quillon.estimate
  salmon index -> salmon quant          kallisto index -> kallisto quant

and, per event, the truth computed from the simulated molecules of every transcript that really
holds each of its forms, the estimates of each tool, and the figures that compare them.

Every step is run and timed by a Steps object, which can also keep what an earlier run made with
the same inputs (--reuse), so that a developer changing one program reruns only what follows it.
Python standard library only.
"""

import bisect
import glob
import hashlib
import json
import math
import os
import random
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIMULATOR = os.path.join(ROOT, "example", "simulate_rnaseq.py")
sys.path.insert(0, os.path.join(ROOT, "example"))
import simulate_rnaseq as sim  # noqa: E402  (the simulator's GTF and FASTA readers)

BALLGOWN_EXTDATA = "usr/lib/R/site-library/ballgown/extdata"


class RoadError(Exception):
    """A step of the road failed; the message says which and why."""


def die(message):
    raise RoadError(message)


# ------------------------------------------------------------------------------------ steps

def file_digest(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def file_signature(path):
    st = os.stat(path)
    return [path, st.st_size, st.st_mtime_ns]


class Steps:
    """Runs the steps of a road, records their wall and processor times, and with `reuse` keeps
    the outputs of a step whose commands and inputs (by size and time of change) are those of the
    run that made them. A rerun step gives its outputs new times, so the steps after it rerun too.
    Standard error of each command goes to WORK/logs/LABEL.N.err."""

    def __init__(self, work, reuse=False, echo=True):
        self.work, self.reuse, self.echo = work, reuse, echo
        self.times = []  # (label, wall seconds, cpu seconds, kept)
        self.logs = os.path.join(work, "logs")
        self.stamps = os.path.join(work, "stamps")
        os.makedirs(self.logs, exist_ok=True)
        os.makedirs(self.stamps, exist_ok=True)

    def log_path(self, label, n=1):
        """Where standard error of command n of the step goes."""
        return os.path.join(self.logs, "%s.%d.err" % (label.replace("/", "_"), n))

    def _stamp_path(self, label):
        return os.path.join(self.stamps, label.replace("/", "_"))

    def _key(self, what, inputs):
        sig = [file_signature(p) for p in inputs]
        return json.dumps({"what": what, "inputs": sig}, sort_keys=True)

    def _kept(self, label, key, outputs):
        if not self.reuse or not all(os.path.exists(p) for p in outputs):
            return False
        try:
            with open(self._stamp_path(label)) as f:
                return f.read() == key
        except OSError:
            return False

    def _say(self, text):
        if self.echo:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def run(self, label, pipeline, outputs, inputs=(), stdout=None, cwd=None, env=None):
        """Runs one command, or a pipeline of commands (a list of argument lists, each one's
        standard output into the next one's input); `stdout` names the file that the last one's
        standard output goes to. Fails with the tail of the failing command's standard error."""
        if isinstance(pipeline[0], str):
            pipeline = [pipeline]
        what = {"commands": pipeline, "stdout": stdout, "tools": [tool_signature(c[0]) for c in pipeline]}
        self._timed(label, what, outputs, inputs, lambda: self._pipe(label, pipeline, stdout, cwd, env))

    def call(self, label, fn, outputs, inputs=(), params=None, keep=True):
        """Runs a Python function as a step; `params` (JSON-able) are part of what it depends on,
        together with this file and the caller's. A step with `keep` false always runs."""
        what = {"function": fn.__name__, "params": params,
                "code": [file_signature(os.path.abspath(__file__)), file_signature(os.path.abspath(sys.argv[0]))]}
        # A change of the code reruns the step; when it writes the same bytes again, its outputs
        # keep their times, so that the steps after it can still be kept.
        before = {p: (file_digest(p), os.stat(p).st_mtime_ns) for p in outputs
                  if self.reuse and os.path.isfile(p)}
        self._timed(label, what, outputs, inputs, fn, keep)
        for p, (digest, mtime) in before.items():
            if os.path.isfile(p) and file_digest(p) == digest:
                os.utime(p, ns=(mtime, mtime))

    def _timed(self, label, what, outputs, inputs, body, keep=True):
        key = self._key(what, inputs)
        if keep and self._kept(label, key, outputs):
            self._say("road: %s: kept from the last run" % label)
            self.times.append((label, 0.0, 0.0, True))
            return
        stamp = self._stamp_path(label)
        if os.path.exists(stamp):
            os.remove(stamp)
        self._say("road: %s" % label)
        c0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        p0, w0 = time.process_time(), time.monotonic()
        body()
        wall = time.monotonic() - w0
        c1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (c1.ru_utime - c0.ru_utime) + (c1.ru_stime - c0.ru_stime) + (time.process_time() - p0)
        self.times.append((label, wall, cpu, False))
        missing = [p for p in outputs if not os.path.exists(p)]
        if missing:
            die("%s: did not write '%s'" % (label, missing[0]))
        with open(stamp, "w") as f:
            f.write(key)

    def _pipe(self, label, pipeline, stdout, cwd, env):
        procs, errs = [], []
        out = open(stdout, "wb") if stdout else subprocess.DEVNULL
        try:
            prev = None
            for i, argv in enumerate(pipeline):
                err_path = self.log_path(label, i + 1)
                err = open(err_path, "wb")
                errs.append((argv, err_path, err))
                last = i == len(pipeline) - 1
                try:
                    p = subprocess.Popen(argv, stdin=prev.stdout if prev else subprocess.DEVNULL,
                                         stdout=out if last else subprocess.PIPE, stderr=err,
                                         cwd=cwd, env=env)
                except OSError as e:
                    die("%s: cannot run '%s': %s" % (label, argv[0], e.strerror))
                if prev:
                    prev.stdout.close()  # the next command holds the pipe now
                procs.append(p)
                prev = p
            codes = [p.wait() for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            for _, _, err in errs:
                err.close()
            if stdout:
                out.close()
        for (argv, err_path, _), code in zip(errs, codes):
            if code != 0:
                with open(err_path, errors="replace") as f:
                    tail = f.read().strip().splitlines()[-5:]
                die("%s: '%s' exited with status %d%s" % (label, " ".join(argv), code,
                                                          "".join("\n  " + t for t in tail)))

    def table(self):
        """The time of every step, as text lines."""
        rows = ["%-34s %10s %10s" % ("step", "wall s", "cpu s")]
        for label, wall, cpu, kept in self.times:
            if kept:
                rows.append("%-34s %10s %10s" % (label, "kept", ""))
            else:
                rows.append("%-34s %10.1f %10.1f" % (label, wall, cpu))
        total = sum(t[1] for t in self.times)
        rows.append("%-34s %10.1f %10.1f" % ("total", total, sum(t[2] for t in self.times)))
        return rows


def tool_signature(name):
    """What identifies a program for --reuse: its path, size and time of change."""
    path = name if os.sep in name else shutil.which(name)
    if not path or not os.path.exists(path):
        return [name]
    return file_signature(os.path.realpath(path))


def tool_help(path):
    """The --help text of a program ('' when it cannot be run)."""
    try:
        r = subprocess.run([path, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return r.stdout.decode("utf-8", "replace")


# ------------------------------------------------------------------------------------ inputs

def unpack_deb(steps, package, work, deb=None):
    """The files of a Debian package, unpacked (not installed) into WORK/PACKAGE: from `deb`, a
    .deb already in WORK/debs, or one that apt-get downloads there."""
    debs_dir = os.path.join(work, "debs")
    os.makedirs(debs_dir, exist_ok=True)
    if deb is None:
        found = sorted(glob.glob(os.path.join(debs_dir, package + "_*.deb")))
        if not found:
            steps.run("download " + package, ["apt-get", "download", package], [], cwd=debs_dir)
            found = sorted(glob.glob(os.path.join(debs_dir, package + "_*.deb")))
            if not found:
                die("apt-get download %s wrote no .deb into %s" % (package, debs_dir))
        deb = found[-1]
    into = os.path.join(work, package)
    steps.run("unpack " + package, ["dpkg", "-x", deb, into], [into], inputs=[deb])
    return into


def ballgown_extdata(steps, work, deb=None):
    return os.path.join(unpack_deb(steps, "r-bioc-ballgown", work, deb), BALLGOWN_EXTDATA)


def make_genome(steps, gtf, work, seed=1):
    """A random genome for the annotation, compacted; returns (moved annotation, genome)."""
    out_gtf, out_fa = os.path.join(work, "annotation.gtf"), os.path.join(work, "genome.fa")
    steps.run("genome", [sys.executable, SIMULATOR, "genome", "--gtf", gtf, "--compact", out_gtf,
                         "-o", out_fa, "--seed", str(seed)], [out_gtf, out_fa], inputs=[gtf, SIMULATOR])
    return out_gtf, out_fa


class Library:
    """How the reads were made: what the aligner and the estimator are told about them."""

    def __init__(self, pairs=2000000, read_length=75, fragment_mean=250.0, fragment_sd=40.0,
                 error_rate=0.002, seed=1, abundance=None, mu=2.0, sigma=1.5):
        self.pairs, self.read_length = pairs, read_length
        self.fragment_mean, self.fragment_sd, self.error_rate = fragment_mean, fragment_sd, error_rate
        self.seed, self.abundance, self.mu, self.sigma = seed, abundance, mu, sigma

    def fragment_range(self):
        # The simulator draws lengths from the read length to mean + 8 sd.
        return self.read_length, max(self.read_length,
                                     int(math.ceil(self.fragment_mean + 8 * self.fragment_sd)))


def simulate_reads(steps, genome, gtf, work, lib, threads, label="reads", prefix="reads"):
    """Read pairs from every transcript of `gtf`; returns a dict of the files written: end1, end2,
    transcripts (the simulator's table), origins (where each pair was drawn)."""
    out = {k: os.path.join(work, prefix + suffix) for k, suffix in
           (("end1", "_1.fq"), ("end2", "_2.fq"), ("transcripts", ".transcripts.tsv"),
            ("origins", ".origins.tsv"))}
    argv = [sys.executable, SIMULATOR, "reads", "--genome", genome, "--gtf", gtf,
            "-n", str(lib.pairs), "-t", str(threads), "-L", str(lib.read_length),
            "--fragment-mean", repr(lib.fragment_mean), "--fragment-sd", repr(lib.fragment_sd),
            "--error-rate", repr(lib.error_rate), "--seed", str(lib.seed),
            "-1", out["end1"], "-2", out["end2"], "--transcripts", out["transcripts"],
            "--origins", out["origins"]]
    inputs = [genome, gtf, SIMULATOR]
    if lib.abundance:
        argv += ["--abundance", lib.abundance]
        inputs.append(lib.abundance)
    else:
        argv += ["--mu", repr(lib.mu), "--sigma", repr(lib.sigma)]
    steps.run(label, argv, list(out.values()), inputs=inputs)
    return out


def write_fzm(path, lib):
    """The fragment-length distribution the simulator draws from, as an FZM file: a header line,
    then line i + 2 the probability of length i. (A transcript shorter than a fragment truncates
    the distribution further; the library's distribution is this one.)"""
    lo, hi = lib.fragment_range()
    w = [0.0] * (hi + 1)
    for f in range(lo, hi + 1):
        z = (f - lib.fragment_mean) / lib.fragment_sd
        w[f] = math.exp(-0.5 * z * z)
    total = sum(w)
    with open(path, "w") as f:
        f.write("#fragment length probability (simulated library)\n")
        f.writelines("%.10g\n" % (x / total) for x in w)


def gtf_transcript_id(line):
    """The transcript_id of a GTF line, or None (comments, gene lines)."""
    if not line or line[0] == "#":
        return None
    cols = line.rstrip("\n").split("\t")
    if len(cols) < 9:
        return None
    return sim.gtf_attributes(cols[8]).get("transcript_id")


def choose_dropped(transcripts, fraction, seed):
    """The transcripts an incomplete annotation lacks: `fraction` of the transcripts of genes with
    two or more (rounded to the nearest whole number), drawn with the seed, never the last one of a
    gene. Returns the set of their ids."""
    by_gene = {}
    for tx in transcripts:
        by_gene.setdefault(tx.gene_id, []).append(tx.id)
    pool = sorted(t for ids in by_gene.values() if len(ids) >= 2 for t in ids)
    gene_of = {tx.id: tx.gene_id for tx in transcripts}
    left = {g: len(ids) for g, ids in by_gene.items()}
    want = int(math.floor(fraction * len(pool) + 0.5))
    rng = random.Random("%d:drop" % seed)
    rng.shuffle(pool)
    dropped = set()
    for tid in pool:
        if len(dropped) == want:
            break
        g = gene_of[tid]
        if left[g] > 1:
            left[g] -= 1
            dropped.add(tid)
    return dropped


def reduce_annotation(gtf_in, gtf_out, fraction, seed):
    """Writes `gtf_in` without the lines of the transcripts that choose_dropped picks (the other
    lines unchanged) and returns the dropped ids."""
    dropped = choose_dropped(sim.read_gtf(gtf_in), fraction, seed)
    tmp = gtf_out + ".tmp"
    with open(gtf_in) as f, open(tmp, "w") as out:
        for line in f:
            if gtf_transcript_id(line) not in dropped:
                out.write(line)
    os.replace(tmp, gtf_out)
    return dropped


def write_transcript_fasta(gtf, genome, path):
    """The spliced sequence of every transcript of `gtf` (reverse-complemented on the minus
    strand), named by transcript id: what salmon and kallisto index."""
    transcripts = sim.read_gtf(gtf)
    seqs = sim.transcript_sequences(transcripts, sim.read_fasta(genome), gtf, genome)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        for tx, s in zip(transcripts, seqs):
            f.write(sim.fasta_text(tx.id, s))
    os.replace(tmp, path)


# ------------------------------------------------------------------------------------ tools

class Tools:
    """Where the programs are, and which of the newer options the quillon programs have."""

    def __init__(self, bin_dir, threads):
        self.bin_dir, self.threads = bin_dir, threads
        self.events = os.path.join(bin_dir, "quillon.events")
        self.sam2map = os.path.join(bin_dir, "quillon.sam2map")
        self.estimate = os.path.join(bin_dir, "quillon.estimate")
        self.has_fzm = "--fzm" in tool_help(self.sam2map)
        self.has_psi = "--psi" in tool_help(self.estimate)

    def missing(self, peers=True):
        """The programs that are not at hand, as a list of words."""
        gone = [p for p in (self.events, self.sam2map, self.estimate) if not os.access(p, os.X_OK)]
        need = ["bowtie2", "bowtie2-build"] + (["salmon", "kallisto"] if peers else [])
        return gone + [t for t in need if shutil.which(t) is None]


def prepare_quillon(steps, tools, sc, annotation, genome):
    """quillon.events and the aligner index of its forms in the folder `sc` (one annotation);
    returns a dict of what they wrote: bed, events, forms, index (the bowtie2 index prefix)."""
    os.makedirs(sc, exist_ok=True)
    name = os.path.basename(sc)
    db = os.path.join(sc, "db")
    out = {"bed": db + ".bed", "events": db + ".events.tsv", "forms": db + ".forms.fa"}
    steps.run(name + "/quillon.events", [tools.events, "-g", genome, "-o", db, annotation],
              list(out.values()), inputs=[annotation, genome])
    out["index"] = os.path.join(sc, "forms")
    steps.run(name + "/bowtie2-build", ["bowtie2-build", "--threads", str(tools.threads), "-q",
                                        out["forms"], out["index"]],
              [out["index"] + ".1.bt2"], inputs=[out["forms"]])
    return out


def quillon_sample(steps, tools, sc, db, reads, lib, true_fzm, sample="", extra_estimate=()):
    """bowtie2 | quillon.sam2map and quillon.estimate of one sample's reads against the database
    `db` of prepare_quillon, in `sc`, files named SAMPLEmapped_1.txt, SAMPLEestimate.ratio...;
    returns a dict of what they wrote. The fragment-size distribution is the one quillon.sam2map
    --fzm estimates when it can, else `true_fzm`."""
    name = os.path.basename(sc) + ("/" + sample.rstrip("._") if sample else "")
    out = {}
    mapped = os.path.join(sc, sample + "mapped")
    out["map1"], out["map2"] = mapped + "_1.txt", mapped + "_2.txt"
    s2m = [tools.sam2map, "-o", mapped]
    if tools.has_fzm:
        out["fzm"] = os.path.join(sc, sample + "fzm.txt")
        s2m += ["--fzm", out["fzm"]]
    else:
        out["fzm"] = true_fzm
    out["sam2map_err"] = steps.log_path(name + "/bowtie2 | sam2map", 2)
    steps.run(name + "/bowtie2 | sam2map",
              [["bowtie2", "-k", "20", "--reorder", "-p", str(tools.threads), "-x", db["index"],
                "-1", reads["end1"], "-2", reads["end2"]], s2m + ["-"]],
              [out["map1"], out["map2"]] + ([out["fzm"]] if tools.has_fzm else []),
              inputs=[db["index"] + ".1.bt2", reads["end1"], reads["end2"]])
    est = os.path.join(sc, sample + "estimate")
    argv = [tools.estimate, "-s", str(lib.read_length), "-d", db["bed"], "-f", out["fzm"],
            "-1", out["map1"], "-2", out["map2"], "-o", est]
    if tools.has_psi:
        argv.append("--psi")
    argv += list(extra_estimate)
    out["ratio"], out["log"] = est + ".ratio", est + ".log"
    expect = [out["ratio"]]
    if tools.has_psi:
        out["psi"] = est + ".psi"
        expect.append(out["psi"])
    out["estimate_err"] = steps.log_path(name + "/quillon.estimate")
    steps.run(name + "/quillon.estimate", argv, expect,
              inputs=[db["bed"], out["fzm"], out["map1"], out["map2"]], stdout=est + ".stdout")
    return out


def run_quillon(steps, tools, sc, annotation, genome, reads, lib, true_fzm, extra_estimate=()):
    """The whole quillon road of one sample on one annotation in the folder `sc`; returns the
    files of prepare_quillon and quillon_sample in one dict."""
    out = prepare_quillon(steps, tools, sc, annotation, genome)
    out.update(quillon_sample(steps, tools, sc, out, reads, lib, true_fzm, extra_estimate=extra_estimate))
    return out


def prepare_peers(steps, tools, sc, annotation, genome):
    """The annotation's transcript sequences and the salmon and kallisto indexes of them, in
    `sc`; returns {"fasta", "salmon_index", "kallisto_index"}."""
    os.makedirs(sc, exist_ok=True)
    name = os.path.basename(sc)
    fasta = os.path.join(sc, "transcripts.fa")
    steps.call(name + "/transcript sequences", lambda: write_transcript_fasta(annotation, genome, fasta),
               [fasta], inputs=[annotation, genome])
    sidx, kidx = os.path.join(sc, "salmon.idx"), os.path.join(sc, "kallisto.idx")
    # --keepDuplicates: transcripts of identical sequence are each quantified, not merged away.
    steps.run(name + "/salmon index", ["salmon", "index", "-t", fasta, "-i", sidx, "-p",
                                       str(tools.threads), "--keepDuplicates"],
              [os.path.join(sidx, "versionInfo.json")], inputs=[fasta])
    steps.run(name + "/kallisto index", ["kallisto", "index", "-i", kidx, fasta], [kidx], inputs=[fasta])
    return {"fasta": fasta, "salmon_index": sidx, "kallisto_index": kidx}


def peers_sample(steps, tools, sc, idx, reads, sample=""):
    """salmon quant and kallisto quant of one sample's reads with the indexes of prepare_peers;
    returns their quantification files {"salmon": quant.sf, "kallisto": abundance.tsv}. (salmon
    with several threads differs a little from run to run; kallisto does not.)"""
    name = os.path.basename(sc) + ("/" + sample.rstrip("._") if sample else "")
    t = str(tools.threads)
    sout, kout = os.path.join(sc, sample + "salmon"), os.path.join(sc, sample + "kallisto")
    sver = os.path.join(idx["salmon_index"], "versionInfo.json")
    steps.run(name + "/salmon quant", ["salmon", "quant", "-i", idx["salmon_index"], "-l", "A",
                                       "-1", reads["end1"], "-2", reads["end2"], "-p", t, "-o", sout],
              [os.path.join(sout, "quant.sf")], inputs=[sver, reads["end1"], reads["end2"]])
    steps.run(name + "/kallisto quant", ["kallisto", "quant", "-i", idx["kallisto_index"], "-o", kout,
                                         "-t", t, reads["end1"], reads["end2"]],
              [os.path.join(kout, "abundance.tsv")],
              inputs=[idx["kallisto_index"], reads["end1"], reads["end2"]])
    return {"salmon": os.path.join(sout, "quant.sf"), "kallisto": os.path.join(kout, "abundance.tsv")}


def run_peers(steps, tools, sc, annotation, genome, reads):
    """salmon and kallisto of one sample on one annotation; returns their quantification files."""
    return peers_sample(steps, tools, sc, prepare_peers(steps, tools, sc, annotation, genome), reads)


# ------------------------------------------------------------------------------------ tables

def split_ids(text):
    return [] if text in ("", "NA", ".") else [t for t in text.split(",") if t]


class Event:
    __slots__ = ("name", "type", "gene_id", "gene_name", "chrom", "strand", "blocks",
                 "long_listed", "short_listed")

    def long_blocks(self):
        return self.blocks

    def short_blocks(self):
        return [self.blocks[0], self.blocks[2]]


EVENT_COLUMNS = ("name", "type", "gene_id", "gene_name", "chrom", "strand", "block1_start",
                 "block1_end", "block2_start", "block2_end", "block3_start", "block3_end",
                 "long_transcripts", "short_transcripts")


def read_events(path):
    """The events of an events table written by quillon.events, in its order."""
    events, where = [], None
    with open(path) as f:
        for n, line in enumerate(f, 1):
            cols = line.rstrip("\n").split("\t")
            if where is None:
                missing = [c for c in EVENT_COLUMNS if c not in cols]
                if missing:
                    die("%s, line %d: the header has no column '%s'" % (path, n, missing[0]))
                where = {c: cols.index(c) for c in EVENT_COLUMNS}
                continue
            if not line.strip():
                continue
            if len(cols) < len(where):
                die("%s, line %d: fewer columns than the header" % (path, n))
            e = Event()
            g = lambda c: cols[where[c]]
            e.name, e.type, e.gene_id, e.gene_name = g("name"), g("type"), g("gene_id"), g("gene_name")
            e.chrom, e.strand = g("chrom"), g("strand")
            try:
                e.blocks = [(int(g("block%d_start" % k)), int(g("block%d_end" % k))) for k in (1, 2, 3)]
            except ValueError:
                die("%s, line %d: a block coordinate is not a whole number" % (path, n))
            e.long_listed, e.short_listed = split_ids(g("long_transcripts")), split_ids(g("short_transcripts"))
            events.append(e)
    if where is None:
        die("%s: empty file, no header" % path)
    return events


def read_ratio(path):
    """name -> the fields of its .ratio line (as text)."""
    rows = {}
    with open(path) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) >= 2:
                rows[cols[0]] = cols
    return rows


def number_or_none(text):
    try:
        v = float(text)
    except ValueError:
        return None
    return v if math.isfinite(v) else None


def read_psi(path):
    """name -> {column: text} of a .psi file, plus 'estimate', 'low' and 'high' as numbers or None
    ('NA'). The header's first two columns are the name and the estimate; the interval ends are the
    columns named like low/lower and high/upper, else the third and fourth."""
    rows, header = {}, None
    with open(path) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if header is None:
                header = [c.lstrip("#") for c in cols]
                lower = [c.lower() for c in header]
                lo = next((i for i, c in enumerate(lower) if "low" in c), 2)
                hi = next((i for i, c in enumerate(lower) if "high" in c or "upp" in c), 3)
                continue
            if not line.strip():
                continue
            row = dict(zip(header, cols))
            get = lambda i: number_or_none(cols[i]) if i < len(cols) else None
            row["estimate"], row["low"], row["high"] = get(1), get(lo), get(hi)
            rows[cols[0]] = row
    return rows, header or []


def read_quant(path):
    """transcript id -> TPM of a salmon quant.sf (Name, TPM) or kallisto abundance.tsv
    (target_id, tpm)."""
    tpm, where = {}, None
    with open(path) as f:
        for n, line in enumerate(f, 1):
            cols = line.rstrip("\n").split("\t")
            if where is None:
                lower = [c.lower() for c in cols]
                if "tpm" not in lower:
                    die("%s, line %d: no TPM column in the header" % (path, n))
                where = (0, lower.index("tpm"))
                continue
            if len(cols) > where[1]:
                tpm[cols[where[0]]] = float(cols[where[1]])
    return tpm


def peer_ratio(event, tpm):
    """TPM share of the event's long-form transcripts among its long- and short-form ones, as the
    annotation lists them; None when they have no TPM at all."""
    lo = sum(tpm.get(t, 0.0) for t in set(event.long_listed))
    sh = sum(tpm.get(t, 0.0) for t in set(event.short_listed) - set(event.long_listed))
    return lo / (lo + sh) if lo + sh > 0.0 else None


# ------------------------------------------------------------------------------------ truth

def segments(blocks):
    """Blocks in genomic order with touching ones joined: the stretches of the molecule a form is
    made of, with introns between them."""
    out = []
    for s, e in blocks:
        if out and s == out[-1][1]:
            out[-1] = (out[-1][0], e)
        else:
            out.append((s, e))
    return out


def form_place(blocks, exons):
    """Where a form (blocks in genomic order) lies on a transcript (exons sorted, touching ones
    joined), as the plus-strand offsets (a, b) of its first and past its last base along the
    spliced transcript; None when the transcript does not hold the form: the form's sequence must
    be a piece of the transcript's, that is its introns consecutive introns of the transcript, its
    inner stretches whole exons, its first stretch the end of an exon and its last one the start
    of one."""
    segs = segments(blocks)
    k = len(segs)
    before = 0  # transcript bases before exon j
    for j, (s, e) in enumerate(exons):
        if k == 1:
            if s <= segs[0][0] and segs[0][1] <= e:
                a = before + segs[0][0] - s
                return a, a + segs[0][1] - segs[0][0]
        elif e == segs[0][1] and s <= segs[0][0]:
            if j + k > len(exons):
                return None
            for i in range(1, k - 1):
                if exons[j + i] != segs[i]:
                    return None
            last = exons[j + k - 1]
            if last[0] != segs[-1][0] or last[1] < segs[-1][1]:
                return None
            a = before + segs[0][0] - s
            return a, a + sum(se - ss for ss, se in segs)
        before += e - s
    return None


def transcript_place(place, tx_length, strand):
    """(a, b) of form_place as offsets along the transcript's own direction, as the simulator's
    fragment starts are."""
    a, b = place
    return (a, b) if strand == "+" else (tx_length - b, tx_length - a)


class TranscriptIndex:
    """The transcripts of an annotation by sequence, strand and stretch of 64 kb, to find those
    that may hold a form."""

    BIN = 16

    def __init__(self, transcripts):
        self.bins = {}
        for tx in transcripts:
            lo, hi = tx.exons[0][0] >> self.BIN, (tx.exons[-1][1] - 1) >> self.BIN
            for b in range(lo, hi + 1):
                self.bins.setdefault((tx.chrom, tx.strand, b), []).append(tx)

    def near(self, chrom, strand, pos):
        """The transcripts whose span may hold the position."""
        return self.bins.get((chrom, strand, pos >> self.BIN), [])

    def spanning(self, chrom, strand, lo, hi):
        """The transcripts whose span may share a base with [lo, hi), each once."""
        seen, out = set(), []
        for b in range(lo >> self.BIN, ((hi - 1) >> self.BIN) + 1):
            for tx in self.bins.get((chrom, strand, b), []):
                if tx.id not in seen:
                    seen.add(tx.id)
                    out.append(tx)
        return out


class FragmentIndex:
    """The simulated fragments of each transcript (0-based start along it, length), sorted, to
    count those that overlap or lie inside a stretch of it."""

    def __init__(self, origins_path):
        per = {}
        with open(origins_path) as f:
            header = f.readline().rstrip("\n").split("\t")
            ti, si, li = header.index("transcript_id"), header.index("start"), header.index("length")
            for line in f:
                cols = line.split("\t")
                s = int(cols[si])
                per.setdefault(cols[ti], []).append((s, s + int(cols[li])))
        self.frags, self.starts, self.ends = {}, {}, {}
        for tid, fr in per.items():
            fr.sort()
            self.frags[tid] = fr
            self.starts[tid] = [s for s, _ in fr]
            self.ends[tid] = sorted(e for _, e in fr)

    @classmethod
    def from_lists(cls, per):
        """From transcript id -> [(start, end)] (for tests)."""
        self = cls.__new__(cls)
        self.frags, self.starts, self.ends = {}, {}, {}
        for tid, fr in per.items():
            fr = sorted(fr)
            self.frags[tid], self.starts[tid] = fr, [s for s, _ in fr]
            self.ends[tid] = sorted(e for _, e in fr)
        return self

    def overlapping(self, tid, a, b):
        """Fragments of the transcript sharing a base with [a, b)."""
        if tid not in self.starts:
            return 0
        # Every fragment that ends at or before a also starts before b.
        return bisect.bisect_left(self.starts[tid], b) - bisect.bisect_right(self.ends[tid], a)

    def inside(self, tid, a, b):
        """Fragments of the transcript lying within [a, b)."""
        fr = self.frags.get(tid)
        if not fr:
            return 0
        i, n = bisect.bisect_left(self.starts[tid], a), 0
        starts = self.starts[tid]
        while i < len(fr) and starts[i] < b:
            if fr[i][1] <= b:
                n += 1
            i += 1
        return n


class Truth:
    """The true inclusion ratio of an event and where its reads come from."""
    __slots__ = ("long_tx", "short_tx", "long_abundance", "short_abundance", "psi", "fragments",
                 "fragments_inside", "tx_fragments", "other_fragments", "other_middle",
                 "unlisted_long", "unlisted_short", "long_length", "short_length")


def event_truth(event, index, abundance, fragments=None, tx_fragments=None):
    """Truth of one event against every simulated transcript (`index`): the transcripts that hold
    its long form and those that hold its short form, whether the annotation lists them or not; the
    molecule share of the long ones (psi, None without molecules); and with `fragments`
    (FragmentIndex) the drawn fragments of those transcripts that overlap their form and that lie
    inside it, and those of other transcripts over the event's blocks (any, and the middle one)."""
    t = Truth()
    lb, sb = event.long_blocks(), event.short_blocks()
    t.long_length = sum(e - s for s, e in lb)
    t.short_length = sum(e - s for s, e in sb)
    t.long_tx, t.short_tx, places = [], [], {}
    seen = set()
    for tx in index.near(event.chrom, event.strand, event.blocks[0][0]):
        if tx.id in seen or tx.chrom != event.chrom or tx.strand != event.strand:
            continue
        seen.add(tx.id)
        for blocks, bucket in ((lb, t.long_tx), (sb, t.short_tx)):
            p = form_place(blocks, tx.exons)
            if p is not None:
                bucket.append(tx.id)
                places[tx.id] = transcript_place(p, tx.length(), tx.strand)
                break
    t.long_tx.sort()
    t.short_tx.sort()
    t.long_abundance = sum(abundance.get(x, 0.0) for x in t.long_tx)
    t.short_abundance = sum(abundance.get(x, 0.0) for x in t.short_tx)
    total = t.long_abundance + t.short_abundance
    t.psi = t.long_abundance / total if total > 0.0 else None
    t.unlisted_long = [x for x in t.long_tx if x not in set(event.long_listed)]
    t.unlisted_short = [x for x in t.short_tx if x not in set(event.short_listed)]
    t.tx_fragments = sum(tx_fragments.get(x, 0) for x in t.long_tx + t.short_tx) if tx_fragments else None
    t.fragments = t.fragments_inside = t.other_fragments = t.other_middle = None
    if fragments is not None:
        t.fragments = sum(fragments.overlapping(x, *places[x]) for x in t.long_tx + t.short_tx)
        t.fragments_inside = sum(fragments.inside(x, *places[x]) for x in t.long_tx + t.short_tx)
        t.other_fragments = t.other_middle = 0
        mine = set(t.long_tx) | set(t.short_tx)
        for tx in index.spanning(event.chrom, event.strand, event.blocks[0][0], event.blocks[2][1]):
            if tx.id in mine or tx.chrom != event.chrom or tx.strand != event.strand:
                continue
            mine.add(tx.id)
            span = exonic_span(tx, event.blocks)
            if span:
                t.other_fragments += fragments.overlapping(tx.id, *span)
                mid = exonic_span(tx, [event.blocks[1]])
                if mid:
                    t.other_middle += fragments.overlapping(tx.id, *mid)
    return t


def exonic_span(tx, blocks):
    """The stretch of a transcript (offsets along its direction) from the first to the last of its
    bases that lie in any of the blocks; None when none does."""
    lo = hi = None
    before = 0
    for s, e in tx.exons:
        for bs, be in blocks:
            a, b = max(s, bs), min(e, be)
            if a < b:
                a, b = before + a - s, before + b - s
                lo = a if lo is None else min(lo, a)
                hi = b if hi is None else max(hi, b)
        before += e - s
    if lo is None:
        return None
    return transcript_place((lo, hi), tx.length(), tx.strand)


def read_simulated(path):
    """transcript id -> (abundance, fragments) of the simulator's transcripts table."""
    out = {}
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        ti, ai, fi = header.index("transcript_id"), header.index("abundance"), header.index("fragments")
        for line in f:
            cols = line.rstrip("\n").split("\t")
            out[cols[ti]] = (float(cols[ai]), int(cols[fi]))
    return out


# ------------------------------------------------------------------------------------ figures

def mae(pairs):
    return sum(abs(a - b) for a, b in pairs) / len(pairs) if pairs else None


def pearson(pairs):
    """Pearson's correlation of (x, y) pairs; None for fewer than two or a constant side."""
    n = len(pairs)
    if n < 2:
        return None
    mx = math.fsum(x for x, _ in pairs) / n
    my = math.fsum(y for _, y in pairs) / n
    sxx = math.fsum((x - mx) ** 2 for x, _ in pairs)
    syy = math.fsum((y - my) ** 2 for _, y in pairs)
    if sxx == 0.0 or syy == 0.0:
        return None
    return math.fsum((x - mx) * (y - my) for x, y in pairs) / math.sqrt(sxx * syy)


FRAGMENT_BINS = (("< 20", 0, 20), ("20-99", 20, 100), (">= 100", 100, None))


def fragment_bin(n):
    for label, lo, hi in FRAGMENT_BINS:
        if n >= lo and (hi is None or n < hi):
            return label
    return None


def fmt(v, pattern="%.3f"):
    return "NA" if v is None else pattern % v


# ------------------------------------------------------------------------------------ diagnosis

class Placer:
    """Genomic bases under a stretch of a molecule: a transcript or a form, given by its stretches
    (sorted, touching ones joined) and strand."""
    __slots__ = ("segs", "cum", "length", "strand")

    def __init__(self, segs, strand):
        self.segs, self.strand = segs, strand
        self.cum, n = [], 0
        for s, e in segs:
            self.cum.append(n)
            n += e - s
        self.length = n

    def genomic(self, offset, size):
        """The genomic stretches under [offset, offset + size) along the molecule's direction, as
        a flat tuple; None when they run off the molecule."""
        a = offset if self.strand == "+" else self.length - offset - size
        if a < 0 or a + size > self.length:
            return None
        j = bisect.bisect_right(self.cum, a) - 1
        out, left = [], size
        while left > 0:
            s, e = self.segs[j]
            g = s + a - self.cum[j]
            take = min(left, e - g)
            out += (g, g + take)
            left -= take
            a += take
            j += 1
        return tuple(out)

    def offset_of(self, pos):
        """The offset along the molecule of genomic base `pos`; None when it is not on it."""
        j = bisect.bisect_right(self.segs, (pos, float("inf"))) - 1
        if j < 0 or not self.segs[j][0] <= pos < self.segs[j][1]:
            return None
        a = self.cum[j] + pos - self.segs[j][0]
        return a if self.strand == "+" else self.length - 1 - a


def parse_hit(hit):
    """(event name, form letter, 1-based position, edit distance) of a mapping hit
    PREFIX/NAME[F]:POSxy (x the strand, y the edit distance, 9 for 9 or more)."""
    slash = hit.find("/")
    br = hit.find("[", slash + 1)
    colon = hit.find(":", br)
    y = hit[-1]
    return hit[slash + 1:br], hit[br + 1], int(hit[colon + 1:len(hit) - 2]), int(y) if y.isdigit() else 0


class HitJudge:
    """Tells, for a hit of a read end on a form, whether it lies where the read was drawn (the
    same genomic bases, the read wholly on the form) and whether the pair was drawn from one of the
    event's own transcripts (one that holds its long or short form)."""

    def __init__(self, events, truth_of, transcripts, origins_path, read_length):
        self.R = read_length
        self.forms = {}
        self.own = {}
        for e in events:
            self.forms[e.name] = {"L": Placer(segments(e.long_blocks()), e.strand),
                                  "S": Placer(segments(e.short_blocks()), e.strand)}
            t = truth_of[e.name]
            self.own[e.name] = set(t.long_tx) | set(t.short_tx)
        self.tx_index = {tx.id: i for i, tx in enumerate(transcripts)}
        self.tx_ids = [tx.id for tx in transcripts]
        self.tx = [Placer(tx.exons, tx.strand) for tx in transcripts]
        # Pair n of the mapping files is simulated pair n: its transcript, start and length.
        self.origin = {}
        with open(origins_path) as f:
            header = f.readline().rstrip("\n").split("\t")
            ni, ti = header.index("name"), header.index("transcript_id")
            si, li = header.index("start"), header.index("length")
            for line in f:
                c = line.rstrip("\n").split("\t")
                self.origin[c[ni]] = (self.tx_index[c[ti]], int(c[si]), int(c[li]))

    def judge(self, pair, end, name, form, pos):
        """(place, from the event's own transcripts) with place "true" (the read's own bases, at
        the place it was drawn from), "elsewhere" (the form holds the read's bases, but at another
        place) or "off" (the form does not hold them: the read crosses a junction the form lacks
        or runs off its end); None for an unknown event."""
        forms = self.forms.get(name)
        if forms is None:
            return None
        t, start, length = self.origin[pair]
        own = self.tx_ids[t] in self.own[name]
        offset = start if end == 1 else start + length - self.R
        truth = self.tx[t].genomic(offset, self.R)
        placer = forms["L" if form == "L" else "S"]
        if truth is not None and placer.genomic(pos - 1, self.R) == truth:
            return "true", own
        if truth is not None:
            first = truth[0] if placer.strand == "+" else truth[-1] - 1
            q = placer.offset_of(first)
            if q is not None and placer.genomic(q, self.R) == truth:
                return "elsewhere", own
        return "off", own


HIT_COLUMNS = ("hits", "false_hits", "off_form", "false_edit3", "other_hits", "pairs", "other_pairs")


class HitCounts:
    """Per event: hits on its forms; those not at their true place, of them those whose read the
    form cannot hold and those with an edit distance of 3 or more; hits of pairs from other
    transcripts; pairs with a hit, and of them pairs from other transcripts."""
    __slots__ = HIT_COLUMNS

    def __init__(self):
        for k in HIT_COLUMNS:
            setattr(self, k, 0)


def diagnose_mapping(judge, map1, map2, outputs):
    """One pass over both mapping files: per event, the hits of its forms, those not at their true
    place, those of pairs from other transcripts, the pairs with a hit and those from other
    transcripts. With `outputs` {"true": (path1, path2), "own": (path1, path2)} also writes the
    mapping files that keep only the hits at their true place, and of those only the ones of pairs
    from the event's own transcripts."""
    counts = {}
    files = {k: (open(p1 + ".tmp", "w"), open(p2 + ".tmp", "w")) for k, (p1, p2) in outputs.items()}
    try:
        with open(map1) as f1, open(map2) as f2:
            for l1, l2 in zip(f1, f2):
                c1, c2 = l1.rstrip("\n").split("\t"), l2.rstrip("\n").split("\t")
                pair = c1[0].split("/")[0]
                kept = {k: ([], []) for k in files}
                seen_pair, other_pair = set(), set()
                for end, cols in ((1, c1), (2, c2)):
                    if len(cols) < 4 or cols[-1] in ("NM", "MT"):
                        continue
                    for hit in cols[3].split(","):
                        name, form, pos, edit = parse_hit(hit)
                        j = judge.judge(pair, end, name, form, pos)
                        if j is None:
                            continue
                        place, own = j
                        at_place = place == "true"
                        c = counts.get(name)
                        if c is None:
                            c = counts[name] = HitCounts()
                        c.hits += 1
                        if not at_place:
                            c.false_hits += 1
                            c.off_form += place == "off"
                            c.false_edit3 += edit >= 3
                        c.other_hits += not own
                        seen_pair.add(name)
                        if not own:
                            other_pair.add(name)
                        if at_place:
                            if "true" in kept:
                                kept["true"][end - 1].append(hit)
                            if own and "own" in kept:
                                kept["own"][end - 1].append(hit)
                for name in seen_pair:
                    counts[name].pairs += 1
                for name in other_pair:
                    counts[name].other_pairs += 1
                for k, (o1, o2) in files.items():
                    for out, cols, hits in ((o1, c1, kept[k][0]), (o2, c2, kept[k][1])):
                        seq = cols[1] if len(cols) > 1 else "*"
                        if hits:
                            out.write("%s\t%s\t%d\t%s\n" % (cols[0], seq, len(hits), ",".join(hits)))
                        else:
                            out.write("%s\t%s\tNM\n" % (cols[0], seq))
    finally:
        for o1, o2 in files.values():
            o1.close()
            o2.close()
    for k, (p1, p2) in outputs.items():
        os.replace(p1 + ".tmp", p1)
        os.replace(p2 + ".tmp", p2)
    return counts



def write_hit_counts(path, counts):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("name\t" + "\t".join(HIT_COLUMNS) + "\n")
        for name in sorted(counts):
            c = counts[name]
            f.write(name + "".join("\t%d" % getattr(c, k) for k in HIT_COLUMNS) + "\n")
    os.replace(tmp, path)


def read_hit_counts(path):
    out = {}
    with open(path) as f:
        f.readline()
        for line in f:
            cols = line.rstrip("\n").split("\t")
            c = HitCounts()
            for k, v in zip(HIT_COLUMNS, cols[1:]):
                setattr(c, k, int(v))
            out[cols[0]] = c
    return out


def longer_than_form(stderr_path):
    """The number of paired placements that quillon.estimate set aside for a fragment longer than
    their form, from its warning (0 without one)."""
    try:
        with open(stderr_path) as f:
            for line in f:
                if "longer than their form" in line:
                    return int(line.split("warning:")[1].split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return 0
