#!/usr/bin/env python3
"""The documentation against the programs, and what `make install` puts beside them.

  docs_check.py --source SRC --bin BUILD [--install]

- Each program's page, docs/PROGRAM.md (also its man page), against `PROGRAM --help`: the
  lines of the page's SYNOPSIS are the usage lines of the help, and every option of the help
  is in the page's OPTIONS. Each fault is named: the page, and what is missing or extra.
- Every relative link of README.md, bench/README.md and docs/*.md leads to a file that exists,
  and a link with an anchor to a heading of that file.
- The README's Layout names every file of src/, and no file that src/ does not hold.
- The README's install lines name every Debian package of .ci/packages that make test needs.
- The run log that docs/formats.md shows for `make example` is the one the example writes.
- With --install: `cmake --install BUILD` into a fresh folder installs every built program,
  its man page (when the build made them, which needs pandoc) and the workflow under
  share/quillon/, and `man` finds the installed pages.

Exit status 0 when every check passes, 1 when one fails.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = ["quillon.estimate", "quillon.events", "quillon.sam2map", "quillon.prior", "quillon.table",
            "quillon.diff", "quillon.plot", "quillon.qc"]
FAULTS = []


def fault(text):
    print("FAILED: " + text)
    FAULTS.append(text)


def help_of(binary):
    """The usage lines and the options of a program's --help."""
    text = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout.split("\n")
    name = os.path.basename(binary)
    usage, options = [], []
    for k, line in enumerate(text):
        if line.startswith("Usage: "):
            usage.append(line[len("Usage: "):].strip())
            for more in text[k + 1:]:
                if more.startswith(" ") and more.strip().startswith(name + " "):
                    usage.append(more.strip())
                else:
                    break
        # An option line: indented, starting with a dash; the option's words end at a gap of
        # two spaces or more, where its description begins.
        elif re.match(r"^ {1,8}-", line):
            words = re.split(r"\s{2,}", line.strip())[0]
            for opt in re.findall(r"(?<![\w-])(--?[\w@][\w-]*)", words):
                if opt not in options:
                    options.append(opt)
    return usage, options


def sections(page):
    """The page's top-level sections: heading -> lines, outside code blocks."""
    out, name, fence = {}, None, False
    for line in page.split("\n"):
        if line.startswith("```"):
            fence = not fence
        if not fence and line.startswith("# "):
            name = line[2:].strip()
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return out


def check_page(src, binary):
    name = os.path.basename(binary)
    rel = "docs/%s.md" % name
    path = os.path.join(src, rel)
    if not os.path.exists(path):
        fault("%s: no such page for %s" % (rel, name))
        return
    usage, options = help_of(binary)
    if not usage:
        fault("%s --help prints no line starting with 'Usage: '" % name)
    parts = sections(open(path).read())
    synopsis = [l.strip() for l in parts.get("SYNOPSIS", []) if l.strip() and not l.startswith("```")]
    for line in usage:
        if line not in synopsis:
            fault("%s: the SYNOPSIS lacks the usage line of %s --help: %s" % (rel, name, line))
    for line in synopsis:
        if line not in usage:
            fault("%s: the SYNOPSIS line '%s' is no usage line of %s --help" % (rel, line, name))
    body = "\n".join(parts.get("OPTIONS", []))
    if not body:
        fault("%s: no section OPTIONS" % rel)
    for opt in options:
        if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(opt), body):
            fault("%s: option %s of %s --help is not in the page's OPTIONS" % (rel, opt, name))
    print("%s: %d usage lines and %d options of --help checked" % (rel, len(usage), len(options)))


def slug(heading):
    """The anchor of a Markdown heading, as the usual renderers make it."""
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(path):
    out, fence = set(), False
    for line in open(path):
        if line.startswith("```"):
            fence = not fence
        m = re.match(r"^#{1,6} (.*)", line)
        if m and not fence:
            out.add(slug(m.group(1)))
    return out


def check_links(src):
    files = ["README.md", "bench/README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(src, "docs")) if f.endswith(".md"))
    count = 0
    for rel in files:
        path = os.path.join(src, rel)
        text = re.sub(r"```.*?```", "", open(path).read(), flags=re.S)
        text = re.sub(r"`[^`\n]*`", "", text)  # code, such as `CA_01[L](+)`, holds no link
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue  # a web address
            count += 1
            file, _, anchor = target.partition("#")
            goal = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if not os.path.exists(goal):
                fault("%s: the link (%s) leads to no file" % (rel, target))
            elif anchor and goal.endswith(".md") and anchor not in anchors(goal):
                fault("%s: the link (%s) leads to no heading of %s" % (rel, target, os.path.relpath(goal, src)))
    print("%d links of %d pages checked" % (count, len(files)))


def check_layout(src):
    """Every file of src/ is named in the README's Layout, and every file named there of src/
    exists."""
    text = open(os.path.join(src, "README.md")).read()
    start = text.find("\n## Layout\n")
    if start < 0:
        fault("README.md: no section Layout")
        return
    end = text.find("\n## ", start + 1)
    layout = text[start:end if end >= 0 else len(text)]
    named = set(re.findall(r"`([\w.]+\.(?:h|cpp))`", layout))
    files = set(os.listdir(os.path.join(src, "src")))
    for f in sorted(files - named):
        fault("README.md: the Layout does not name src/%s" % f)
    for f in sorted(named - files):
        if "/" not in f and f not in files and (f.endswith(".h") or f.endswith(".cpp")):
            fault("README.md: the Layout names %s, which src/ does not hold" % f)
    print("Layout: %d files of src/ checked" % len(files))


def check_packages(src):
    """The README's install lines name every Debian package of .ci/packages that the build and
    the tests need: all but those of its comment line '# only: ...' (the fuzz and Debian stages,
    the picture of the rule graph)."""
    listed, ci_only = [], set()
    for line in open(os.path.join(src, ".ci", "packages")):
        line = line.strip()
        if line.startswith("# only:"):
            ci_only.update(line[len("# only:"):].split())
        elif line and not line.startswith("#"):
            listed.append(line)
    text = open(os.path.join(src, "README.md")).read()
    named = set()
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        for line in block.split("\n"):
            if line.startswith("apt-get install "):
                named.update(w for w in line.split()[2:] if not w.startswith("-"))
    for p in listed:
        if p not in named and p not in ci_only:
            fault("README.md: the install lines (apt-get install) lack %s, which .ci/packages lists" % p)
    print("%d packages of .ci/packages checked against the README's install lines" % len(listed))


def check_example_log(src, bindir):
    """The run log that docs/formats.md shows for `make example` is the one its command writes."""
    text = open(os.path.join(src, "docs", "formats.md")).read()
    m = re.search(r"`make example` writes:\n\n```\n(.*?)```", text, re.S)
    if not m:
        fault("docs/formats.md: no run log of `make example`")
        return
    out = tempfile.mkdtemp(prefix="quillon-example-")
    try:
        data = "example/data/"
        r = subprocess.run([os.path.join(bindir, "quillon.estimate"), "-s", "36", "-d", data + "txdb.bed", "-f",
                            data + "fzm.txt", "-b", data + "irm.txt", "-1", data + "reads_1.txt", "-2",
                            data + "reads_2.txt", "-o", os.path.join(out, "example")], cwd=src, capture_output=True,
                           text=True)
        log = open(os.path.join(out, "example.log")).read() if r.returncode == 0 else r.stderr
        if log != m.group(1):
            fault("docs/formats.md: `make example` writes the run log\n%sbut the page shows\n%s" % (log, m.group(1)))
        print("the run log of make example checked")
    finally:
        shutil.rmtree(out, ignore_errors=True)


def check_install(src, bindir, built):
    prefix = tempfile.mkdtemp(prefix="quillon-install-")
    try:
        r = subprocess.run(["cmake", "--install", bindir, "--prefix", prefix], capture_output=True, text=True)
        if r.returncode != 0:
            fault("cmake --install failed:\n" + r.stdout + r.stderr)
            return
        man = os.path.join(bindir, "man")
        for name in built:
            if not os.access(os.path.join(prefix, "bin", name), os.X_OK):
                fault("%s is not installed into bin/" % name)
            if os.path.isdir(man):
                page = os.path.join(prefix, "share", "man", "man1", name + ".1")
                if not os.path.exists(page):
                    fault("the man page of %s is not installed (%s)" % (name, page))
                elif shutil.which("man"):
                    r = subprocess.run(["man", "-M", os.path.join(prefix, "share", "man"), "-w", name],
                                       capture_output=True, text=True)
                    if r.stdout.strip() != page:
                        fault("man -w %s finds '%s', not the installed page" % (name, r.stdout.strip()))
        # Every file of the workflow but the documentation's pictures, and the example.
        workflow = [os.path.relpath(os.path.join(d, f), src) for d, _, files in os.walk(os.path.join(src, "workflow"))
                    for f in files if not f.endswith((".svg", ".png", ".pyc"))]
        for rel in workflow + ["example/simulate_rnaseq.py", "example/data/txdb.bed"]:
            if not os.path.exists(os.path.join(prefix, "share", "quillon", rel)):
                fault("share/quillon/%s is not installed" % rel)
        for rel in ("README.md", "formats.md", "methods.md"):
            if not os.path.exists(os.path.join(prefix, "share", "doc", "quillon", rel)):
                fault("share/doc/quillon/%s is not installed" % rel)
        print("install checked (%s)" % ("programs, man pages and workflow" if os.path.isdir(man)
                                         else "programs and workflow; no man pages: pandoc is missing"))
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--install", action="store_true")
    a = ap.parse_args()
    src, bindir = os.path.abspath(a.source), os.path.abspath(a.bin)
    built = [p for p in PROGRAMS if os.access(os.path.join(bindir, p), os.X_OK)]
    for name in built:
        check_page(src, os.path.join(bindir, name))
    check_links(src)
    check_layout(src)
    check_packages(src)
    if "quillon.estimate" in built:
        check_example_log(src, bindir)
    if a.install:
        check_install(src, bindir, built)
    if FAULTS:
        print("%d checks failed" % len(FAULTS))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
