#!/usr/bin/env python3
"""The reader-differential fuzzer: hostile archives made by structure from seeds go through
pelmorix (the forward walk, /M, and /X where the binary offers it); after every report other
than bad, each reader's view of the result is checked for a live or unfinished introducer (and,
under /X, for what the strict invariant forbids), the bytes for changes that no cleaning
explains, and a second run for any change at all.

    readerfuzz.py --bin build/pelmorix --cases 1000 --state DIR [-j N] [--seed S]

Case i of a campaign is made again exactly from (seed, i), so a campaign resumes from its state
folder where it stopped. Findings go to DIR/findings/<family>/, one minimised fixture per family
beside the raw ones. A family is the walk, the kind of harm and the place in the archive that
the harmful bytes stand in; the families listed in expected_open.tsv are counted and reported
but do not fail the run. Exit status: 0 no finding outside those, 1 new findings, 2 misuse."""

import argparse
import fnmatch
import hashlib
import json
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import views  # noqa: E402
import zipmodel  # noqa: E402

SOURCE = HERE.parents[1]
BAD = b"Not a ZIP file or bad ZIP file."
NAME = "C.ZIP"
BATCH = 25
MAX_SEED = 256 * 1024
KEEP_PER_FAMILY = 5


# --- seeds -----------------------------------------------------------------------------------

def writer_seeds(folder):
    """Archives that real writers make here and now: Info-ZIP zip (plain, streamed, with a
    comment), 7-Zip, bsdtar and Python's zipfile. A writer that is missing is left out."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "a.txt").write_bytes(b"alpha\r\n" * 40)
    (folder / "b.bin").write_bytes(bytes(range(256)))
    runs = [
        ("zip", ["zip", "-q", "iz.zip", "a.txt", "b.bin"], "iz.zip"),
        ("zip", ["zip", "-q", "-0", "iz0.zip", "a.txt"], "iz0.zip"),
        ("zip", ["sh", "-c", "zip -q -fd - a.txt b.bin > izfd.zip"], "izfd.zip"),
        ("7zz", ["7zz", "a", "-tzip", "sz.zip", "a.txt", "b.bin"], "sz.zip"),
        ("7zz", ["7zz", "a", "-tzip", "-mx0", "sz0.zip", "a.txt"], "sz0.zip"),
        ("bsdtar", ["bsdtar", "--format", "zip", "-cf", "bt.zip", "a.txt", "b.bin"], "bt.zip"),
    ]
    made = []
    for tool, cmd, out in runs:
        if shutil.which(tool) is None:
            continue
        try:
            subprocess.run(cmd, cwd=str(folder), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60, check=True)
            made.append(folder / out)
        except (subprocess.SubprocessError, OSError):
            pass
    import zipfile
    for name, kw in (("py.zip", {}), ("py64.zip", {"force_zip64": True})):
        with zipfile.ZipFile(folder / name, "w", zipfile.ZIP_DEFLATED) as zf:
            with zf.open("a.txt", "w", **kw) as f:
                f.write(b"alpha " * 50)
            info = zipfile.ZipInfo("b.txt")
            info.comment = b"a file comment"
            zf.writestr(info, b"beta")
            zf.comment = b"an archive comment"
        made.append(folder / name)
    return made


def collect_seeds(state, extra_dirs, only=False):
    if only:
        paths = sorted(p for d in extra_dirs for p in Path(d).rglob("*") if p.is_file())
        return [p.read_bytes() for p in paths if 22 <= p.stat().st_size <= MAX_SEED]
    paths = sorted(p for p in (SOURCE / "tests" / "fuzz" / "seeds").rglob("*")
                   if p.is_file() and not p.name.startswith("LICENSE"))
    corpus = SOURCE / ".." / "shared" / "corpus"
    for folder in [corpus] + [Path(d) for d in extra_dirs]:
        if folder.is_dir():
            paths += sorted(p for p in folder.rglob("*") if p.is_file()
                            and p.suffix.lower() in (".zip", ".jar", ".exe", ".apk", ".bin", ""))
    paths += writer_seeds(state / "writer-seeds")
    seeds = []
    for p in paths:
        data = p.read_bytes()
        if 22 <= len(data) <= MAX_SEED and zipmodel.END_SIG in data[-65557:]:
            seeds.append(data)
    return seeds


# --- one case --------------------------------------------------------------------------------

def binary_offers_strict(binary, launcher):
    try:
        p = subprocess.run(launcher + [binary, "--help"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return False
    return re.search(rb"^\s*/X\b", p.stdout, re.MULTILINE) is not None


class Runner:
    """Runs pelmorix and the readers in one scratch folder of its own."""

    def __init__(self, binary, launcher, strict_mode, missing):
        self.binary = binary
        self.launcher = launcher
        self.walks = [("default", []), ("/M", ["/M"])] + ([("/X", ["/X"])] if strict_mode else [])
        self.missing = missing
        self.dir = Path(tempfile.mkdtemp(prefix="pelmorix-readerfuzz-"))
        self.cache = {}
        self.env = {k: v for k, v in os.environ.items() if k.upper() != "PXPARM"}

    def pelmorix(self, switches):
        cmd = self.launcher + [self.binary, "/B", "/E", "/N"] + switches + [NAME]
        try:
            p = subprocess.run(cmd, cwd=str(self.dir), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30,
                               env=self.env)
        except subprocess.TimeoutExpired:
            return None, b"", "timeout"
        lines = [l for l in p.stdout.split(b"\r\n") if l.startswith(NAME.encode())]
        if len(lines) != 1 or p.returncode < 0 or p.returncode > 6:
            return None, p.stdout, "exit code %d, stderr %r" % (p.returncode, p.stderr[:300])
        return lines[0], p.stdout, None

    def check(self, data, walk, switches, want=None):
        """The findings of one walk over data: a list of dicts. want=(reader, kind) stops at the
        first finding of that reader and kind (for the minimiser)."""
        path = self.dir / NAME
        path.write_bytes(data)
        found = []

        def finding(reader, kind, locus, detail):
            found.append({"walk": walk, "reader": reader, "kind": kind, "locus": locus,
                          "detail": detail})

        line, out, error = self.pelmorix(switches)
        if error:
            finding("pelmorix", "run-failed", "-", error)
            return found, None
        bad = BAD in line
        h = views.harm(out, strict=walk == "/X")
        if h:
            finding("pelmorix", h[0], "output", repr(out[max(0, h[1] - 20):h[1] + 20]))
        after = path.read_bytes()
        why = views.unexplained_changes(data, after)
        if why:
            # A bad archive keeps the comments its walk cleaned; where the walk took a name or a
            # header for a comment, that is its own family.
            kind = ("bad-archive-header-changed" if bad and why.startswith("a header")
                    else "changed-outside-cleaning")
            finding("bytes", kind, zipmodel.place_of(data, _first_diff(
                data, after)), why)
        line2, _, error = self.pelmorix(switches)
        again = path.read_bytes()
        if error:
            finding("pelmorix", "second-run-failed", "-", error)
        elif again != after:
            finding("bytes", "second-run-changed", zipmodel.place_of(after, _first_diff(
                after, again)), "first %r, second %r" % (line, line2))
        elif not bad and BAD in line2:
            finding("pelmorix", "second-run-bad", "-", "first %r, second %r" % (line, line2))
        if bad or (want and want[0] in ("pelmorix", "bytes")):
            return found, line
        strict = walk == "/X"
        key = (hashlib.sha1(after).digest(), strict)
        harms = self.cache.get(key)
        if harms is None:
            harms = []
            path.write_bytes(after)
            for reader, texts in views.views(path, self.missing).items():
                for text in texts:
                    h = views.harm(text, strict)
                    if h:
                        harms.append((reader, h[0], _locate(after, text, h[1]),
                                      repr(text[max(0, h[1] - 24):h[1] + 24])))
                        break
            if len(self.cache) > 4096:
                self.cache.clear()
            self.cache[key] = harms
        for reader, kind, locus, detail in harms:
            finding(reader, kind, locus, detail)
        return found, line

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def _first_diff(a, b):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return i
    return min(len(a), len(b))


# Where the bytes a reader showed stand in more than one place, the first of these is named.
PLACE_ORDER = ["central-name", "local-name", "central-extra-7075", "local-extra-7075",
               "central-extra-6375", "local-extra-6375", "file-comment", "archive-comment"]


def _model_places(arc, piece):
    """The fields of the archive as read from its end that hold piece."""
    places = set()
    if piece in arc.comment:
        places.add("archive-comment")
    for m in arc.members:
        if piece in m.name:
            places.add("central-name")
        if m.local_name is not None and piece in m.local_name:
            places.add("local-name")
        if piece in m.comment:
            places.add("file-comment")
        for side, extra in (("central", m.extra), ("local", m.local_extra)):
            p = 0
            while p + 4 <= len(extra):
                tag, size = zipmodel.u16(extra, p), zipmodel.u16(extra, p + 2)
                if piece in extra[p:p + 4 + size]:
                    places.add("%s-extra-%04x" % (side, tag))
                p += 4 + size
    return places


def _by_order(places):
    return min(places, key=lambda p: (PLACE_ORDER.index(p) if p in PLACE_ORDER
                                      else len(PLACE_ORDER), p))


def _locate(archive, text, at):
    """The place in the archive whose bytes the reader showed at text[at]: the bytes around it
    are looked for, with less context where they are not found as shown; first in the fields
    of the archive as read from its end, then in the records found by their signatures."""
    arc = zipmodel.parse(archive)
    for before, width in ((6, 8), (0, 8), (0, 5), (0, 3)):
        piece = text[max(0, at - before):at + width]
        if len(piece) < 2:
            continue
        if arc is not None:
            places = _model_places(arc, piece)
            if places:
                return _by_order(places)
        places, where = set(), archive.find(piece)
        while where >= 0 and len(places) < 20:
            places.add(zipmodel.place_of(archive, where + min(before, at)))
            where = archive.find(piece, where + 1)
        if places:
            return _by_order(places)
    return "unlocated"


def family(f):
    return "%s %s %s" % (f["walk"], f["kind"], f["locus"])


# --- workers ---------------------------------------------------------------------------------

_W = {}


def _init(config):
    _W.update(config)
    _W["runner"] = Runner(config["binary"], config["launcher"], config["strict"], config["missing"])
    import atexit
    atexit.register(_W["runner"].close)


def make(index):
    rng = random.Random("%d:%d" % (_W["seed"], index))
    seed = rng.choice(_W["seeds"])
    return zipmodel.make_case(seed, rng, _W["seeds"])


def run_batch(batch):
    runner = _W["runner"]
    stats = {"cases": 0, "walk_cases": {}, "viewed": 0, "bad": {}}
    findings = []
    for index in range(batch * BATCH, min((batch + 1) * BATCH, _W["cases"])):
        data, tags = make(index)
        stats["cases"] += 1
        for walk, switches in runner.walks:
            found, line = runner.check(data, walk, switches)
            stats["walk_cases"][walk] = stats["walk_cases"].get(walk, 0) + 1
            if line is not None and BAD in line:
                stats["bad"][walk] = stats["bad"].get(walk, 0) + 1
            elif line is not None:
                stats["viewed"] += 1
            for f in found:
                f.update(case=index, tags=tags, report=(line or b"").decode("latin-1"))
                f["data"] = data.hex()
                findings.append(f)
    return batch, stats, findings


def _minimise_model(data, holds):
    """Where the archive reads as a model: drops members and empties texts, data and extra
    fields, written back whole each time, while the finding holds."""
    arc = zipmodel.parse(data)
    if arc is None:
        return data
    edits = []
    for i in range(len(arc.members) - 1, -1, -1):
        edits.append(lambda a, i=i: a.members.pop(i))
    for attr in ("prefix", "lead", "gap", "trailer", "comment"):
        edits.append(lambda a, attr=attr: setattr(a, attr, b""))
    for i in range(len(arc.members)):
        for attr in ("data", "comment", "extra", "local_extra", "descriptor"):
            edits.append(lambda a, i=i, attr=attr: _empty_member_field(a, i, attr))
    for edit in edits:
        trial = zipmodel.parse(data)
        if trial is None:
            break
        try:
            edit(trial)
        except IndexError:
            continue
        candidate = zipmodel.build(trial)
        if candidate != data and holds(candidate):
            data = candidate
    return data


def _empty_member_field(arc, i, attr):
    m = arc.members[i]
    setattr(m, attr, b"")
    if attr == "data":
        m.crc = m.csize = m.usize = None
    if attr == "descriptor":
        m.flags &= ~8


def minimise(job):
    """Drops records, then ever smaller runs of bytes, while the finding (walk, reader, kind)
    holds; at most a few hundred tries."""
    data, walk, reader, kind = bytes.fromhex(job["data"]), job["walk"], job["reader"], job["kind"]
    runner = _W["runner"]
    switches = dict(runner.walks)[walk]
    tries = [0]

    def holds(candidate):
        tries[0] += 1
        found, _ = runner.check(candidate, walk, switches, want=(reader, kind))
        return any(f["reader"] == reader and f["kind"] == kind for f in found)

    if not holds(data):
        return job, None
    data = _minimise_model(data, holds)
    changed = True
    while changed and tries[0] < 400:
        changed = False
        for rec in reversed(zipmodel.scan(data)):
            candidate = data[:rec.start] + data[rec.end:]
            if candidate != data and holds(candidate):
                data, changed = candidate, True
                break
    size = max(1, len(data) // 2)
    while size >= 1 and tries[0] < 400:
        at, progress = 0, False
        while at < len(data) and tries[0] < 400:
            candidate = data[:at] + data[at + size:]
            if holds(candidate):
                data, progress = candidate, True
            else:
                at += size
        if not progress:
            size //= 2
    return job, data.hex()


# --- the campaign ----------------------------------------------------------------------------

def load_expected(path):
    rows = []
    if path.exists():
        for line in path.read_text().splitlines():
            if line.strip() and not line.startswith("#"):
                pattern, issue, *note = line.split("\t")
                rows.append((pattern, issue, note[0] if note else ""))
    return rows


def expected_issue(fam, reader, rows):
    for pattern, issue, _ in rows:
        if fnmatch.fnmatchcase(fam + " " + reader, pattern):
            return issue
    return None


def slug(text):
    return re.sub(r"[^A-Za-z0-9]+", "_", text).strip("_") or "x"


def read_journal(journal):
    """{batch: its row} of the batches a campaign finished."""
    done = {}
    if journal.exists():
        for line in journal.read_text().splitlines():
            try:
                row = json.loads(line)
            except ValueError:
                continue  # a line cut by a stop
            done[row["batch"]] = row
    return done


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.environ.get("PELMORIX_BIN"))
    ap.add_argument("--cases", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--state", required=True, help="folder for the state, findings and seeds")
    ap.add_argument("--seeds", action="append", default=[], help="another folder of seeds")
    ap.add_argument("--only-seeds", action="store_true",
                    help="take the seeds from the --seeds folders alone")
    ap.add_argument("--expected", default=str(HERE / "expected_open.tsv"))
    ap.add_argument("--no-minimise", action="store_true")
    ap.add_argument("--summary-only", action="store_true",
                    help="print the summary of the campaign in --state and run nothing")
    args = ap.parse_args(argv)
    if args.summary_only:
        done = read_journal(Path(args.state) / ("journal-%d.jsonl" % args.seed))
        return summarise(done, load_expected(Path(args.expected)), 0, 0, args.jobs)
    if not args.bin or not os.path.exists(args.bin):
        print("readerfuzz: no binary (--bin or PELMORIX_BIN)", file=sys.stderr)
        return 2
    launcher = os.environ.get("PELMORIX_LAUNCHER", "").split()
    state = Path(args.state)
    state.mkdir(parents=True, exist_ok=True)
    findings_dir = state / "findings"
    findings_dir.mkdir(exist_ok=True)
    missing = views.available()
    for reader, why in sorted(missing.items()):
        print("readerfuzz: skipping reader %s: %s" % (reader, why))
    strict = binary_offers_strict(args.bin, launcher)
    print("readerfuzz: walks default, /M%s" % (", /X" if strict else " (/X not offered by "
                                                "this binary)"))
    seeds = collect_seeds(state, args.seeds, args.only_seeds)
    if not seeds:
        print("readerfuzz: no seeds", file=sys.stderr)
        return 2
    print("readerfuzz: %d seeds" % len(seeds))
    expected = load_expected(Path(args.expected))

    journal = state / ("journal-%d.jsonl" % args.seed)
    done = read_journal(journal)
    batches = [b for b in range((args.cases + BATCH - 1) // BATCH) if b not in done]
    if done:
        print("readerfuzz: resuming, %d batches done before" % len(done))
    config = {"binary": os.path.abspath(args.bin), "launcher": launcher, "strict": strict,
              "missing": set(missing), "seeds": seeds, "seed": args.seed, "cases": args.cases}
    start = time.time()
    new_cases = 0
    kept = {}
    for fdir in findings_dir.iterdir():
        kept[fdir.name] = len(list(fdir.glob("*.json")))
    with multiprocessing.get_context("fork").Pool(args.jobs, _init, (config,)) as pool, \
            open(journal, "a") as jf:
        for batch, stats, found in pool.imap_unordered(run_batch, batches):
            rows = []
            for f in found:
                fam = family(f)
                key = slug(fam + " " + f["reader"])
                fdir = findings_dir / key
                if kept.get(key, 0) < KEEP_PER_FAMILY:
                    fdir.mkdir(exist_ok=True)
                    kept[key] = kept.get(key, 0) + 1
                    stem = "case%d" % f["case"]
                    (fdir / (stem + ".zip")).write_bytes(bytes.fromhex(f["data"]))
                    (fdir / (stem + ".json")).write_text(json.dumps(
                        {k: v for k, v in f.items() if k != "data"}, indent=1))
                rows.append({"family": fam, "reader": f["reader"], "case": f["case"]})
            jf.write(json.dumps({"batch": batch, "stats": stats, "findings": rows}) + "\n")
            jf.flush()
            done[batch] = {"batch": batch, "stats": stats, "findings": rows}
            new_cases += stats["cases"]
        if not args.no_minimise:
            jobs = []
            for fdir in sorted(findings_dir.iterdir()):
                if any(fdir.glob("*.min.zip")):
                    continue
                first = sorted(fdir.glob("*.json"))[:1]
                if first:
                    job = json.loads(first[0].read_text())
                    job["data"] = first[0].with_suffix(".zip").read_bytes().hex()
                    job["stem"] = str(first[0].with_suffix(""))
                    jobs.append(job)
            for job, small in pool.imap_unordered(minimise, jobs):
                if small is not None:
                    Path(job["stem"] + ".min.zip").write_bytes(bytes.fromhex(small))
    elapsed = time.time() - start
    return summarise(done, expected, new_cases, elapsed, args.jobs)


def summarise(done, expected, new_cases, elapsed, jobs):
    cases, viewed, walk_cases, bad = 0, 0, {}, {}
    per_reader, per_family = {}, {}
    for row in done.values():
        s = row["stats"]
        cases += s["cases"]
        viewed += s["viewed"]
        for w, n in s["walk_cases"].items():
            walk_cases[w] = walk_cases.get(w, 0) + n
        for w, n in s["bad"].items():
            bad[w] = bad.get(w, 0) + n
        for f in row["findings"]:
            per_reader[f["reader"]] = per_reader.get(f["reader"], 0) + 1
            key = (f["family"], f["reader"])
            per_family.setdefault(key, []).append(f["case"])
    new = 0
    print("\nfamilies (walk kind place / reader: findings, first case, expected open issue):")
    for (fam, reader), found in sorted(per_family.items()):
        issue = expected_issue(fam, reader, expected)
        if issue is None:
            new += len(found)
        print("  %-60s %-18s %6d  case %-7d %s" % (fam, reader, len(found), min(found),
                                                    "issue " + issue if issue else "NEW"))
    total = sum(per_reader.values())
    rate = new_cases / elapsed if elapsed > 0 else 0.0
    print("readerfuzz: %d cases (%s), %d views checked, %d findings (%d expected open, %d new) "
          "in %d families; per reader: %s; %.1f cases/s with %d jobs"
          % (cases, ", ".join("%s %d, %d bad" % (w, n, bad.get(w, 0))
                              for w, n in sorted(walk_cases.items())),
             viewed, total, total - new, new, len(per_family),
             ", ".join("%s %d" % kv for kv in sorted(per_reader.items())) or "none",
             rate, jobs))
    return 1 if new else 0


if __name__ == "__main__":
    sys.exit(main())
