#!/usr/bin/env python3
"""Times pelmorix against the least a run can cost and against other ZIP readers.

    python3 bench/bench.py [--bin PATH] [--runs 5] [--scratch DIR] [--keep] [--quick] [--strict]

bench/run.sh builds a Release binary into build-bench/ and runs this script with it.

Every figure is a time over the floor's: bench/floor.c makes only the system calls a check
cannot do without (one listing, and per archive an open with O_NOATIME, an fstat, the lock,
a read of exactly the byte ranges a check must see, each local header's name among them,
merged where they lie less than 8 KiB apart, at most 64 KiB a read, and a close, with
buffered output) and, on a workload that cleans, one positioned write per run of changed
bytes of a comment, the archive's times put back and, with a comment log, one open, one
append per write and one fsync of the log per archive. It is linked statically. A second
floor, bench/floor2.c, written apart from it, finds the same ranges itself from the end
record on and runs beside it where there is no comment log ("floor2 / floor"): were it the
faster, the first would do more than it must. Each tool's run is paired with a floor run
just before or after it (the order swaps from round to round; pelmorix gets up to 41 rounds
where a run takes milliseconds), and a figure is the median over the rounds of that pair's
ratio, so a busy spell of the shared machine falls on both halves of a pair alike; a pair
is run again (after a pause, up to twice) where the one-minute load average is above
0.75 a core after it, and each workload's line says the load seen and the pairs run again.
bench/measure.c forks each run and takes its wall time and peak memory (max RSS from
wait4), so neither counts the Python that drives the runs.

Workloads, made in a scratch folder (stored ZIPs that the walk reads from offset 0: sizes
in the local headers, no data descriptors):
  W1    10,000 archives of 5 small entries
  W1c   W1 with a short ANSI archive comment in each, cleaned
  W2    1 archive of 65,535 entries
  W3    200 archives of 1 MB (4 stored entries of 256 KiB)
  W4    1 archive whose 65,535-byte comment is ESC [ 1 m over and over, cleaned
  W100k 100,000 archives of 5 small entries in one folder (max RSS as well)
  WC    an upload of 20,000 entries (1.8 MB), each file comment holding ESC [ p,
        cleaned with the comment log off (WC) and on (WC /C)
  WQ    1 archive of 1,000 central headers, each holding 13,106 one-byte QDOS subfields
        of a lone ESC (65 MB), cleaned; its floor reads the archive once and writes nothing
A workload that cleans is written afresh before any run that follows a run which
cleaned it. Peers (unzip -Zz, Python's zipfile, 7z l, libzip with TZ=UTC) only read.

Then (full run only) how time grows with archives and entries, and the system calls per
archive of pelmorix and the floor (strace -c, where installed).
Python 3 standard library only.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

LOCAL_SIG, CENTRAL_SIG, END_SIG = 0x04034B50, 0x02014B50, 0x06054B50
DOS_TIME = (4 << 11) | (5 << 5) | 3
DOS_DATE = ((2001 - 1980) << 9) | (2 << 5) | 3
OLD_TIMES_NS = (1015218367 * 10**9, 981173106 * 10**9 + 123456789)

# The floor's reads: ranges less than MERGE_GAP apart share one read, and no read is
# longer than READ_MOST (the floor's buffer). A pread costs about 0.85 us and 0.08 ns a byte
# copied from the page cache: a gap of 8 KiB costs less than a read of its own. Writes are
# merged the same way within one comment.
MERGE_GAP = 8192
READ_MOST = 64 * 1024
READER_SEARCH_SPAN = 22 + 0xFFFF  # an end record and the longest comment
INTRODUCER = b"\x1b["

# Targets: pelmorix / floor at most this on each workload, and ahead of every peer.
TARGETS = {"W1": 1.10, "W1c": 1.3, "W2": 1.30, "W3": 1.20, "W4": 1.30, "W100k": 1.10, "WQ": 2.0}
# The walk from the end: at most this over the floor on W2, and at most this times the
# forward walk's figure on the others named.
FROM_END_W2 = 1.50
FROM_END_OVER_DEFAULT = {"W1": 1.10, "W3": 1.10, "W4": 1.10, "W100k": 1.10}
RSS_TARGET_KIB = 8 * 1024  # max RSS at 100,000 archives


# --- archives -----------------------------------------------------------------------

def make_zip(entries, archive_comment=b""):
    """entries: (name, data, comment, attr) tuples; a stored archive built record by record."""
    out = bytearray()
    offsets = []
    for name, data, _comment, _attr in entries:
        offsets.append(len(out))
        crc = zlib.crc32(data)
        out += struct.pack("<IHHHHHIIIHH", LOCAL_SIG, 20, 0, 0, DOS_TIME, DOS_DATE, crc,
                           len(data), len(data), len(name), 0)
        out += name
        out += data
    cd_offset = len(out)
    for (name, data, comment, attr), lo in zip(entries, offsets):
        out += struct.pack("<IBBHHHHHIIIHHHHHII", CENTRAL_SIG, 20, 0, 20, 0, 0, DOS_TIME,
                           DOS_DATE, zlib.crc32(data), len(data), len(data), len(name), 0,
                           len(comment), 0, 0, attr, lo)
        out += name + comment
    cd_size = len(out) - cd_offset
    count = min(len(entries), 0xFFFF)
    out += struct.pack("<IHHHHIIH", END_SIG, 0, 0, count, count, cd_size, cd_offset,
                       len(archive_comment)) + archive_comment
    return bytes(out)


def small_archive(i, archive_comment=b""):
    return make_zip([(b"FILE%d.TXT" % k, (b"line %d of archive %d\r\n" % (k, i)) * (k + 2), b"", 0x20)
                     for k in range(5)], archive_comment=archive_comment)


def many_entries_archive(count):
    return make_zip([(b"F%05d.TXT" % k, b"entry %d\r\n" % k, b"", 0x20) for k in range(count)])


def changed_runs(text):
    """(start, end) of every escape sequence in a comment: ESC [ , its parameters and
    intermediates, and its final byte (or the text's end), the bytes cleaning changes."""
    runs, at = [], text.find(INTRODUCER)
    while at >= 0:
        end = at + 2
        while end < len(text) and not 0x40 <= text[end] <= 0x7E:
            end += 1
        end = min(end + 1, len(text))
        runs.append((at, end))
        at = text.find(INTRODUCER, end)
    return runs


def merge_ranges(ranges):
    """Sorted (at, length) ranges merged where they lie less than MERGE_GAP apart, no
    merged range longer than READ_MOST, no byte in two of them."""
    merged = []
    for at, length in sorted(ranges):
        end = at + length
        if merged:
            last_at, last_end = merged[-1][0], merged[-1][0] + merged[-1][1]
            if at - last_end < MERGE_GAP and max(end, last_end) - last_at <= READ_MOST:
                merged[-1] = (last_at, max(end, last_end) - last_at)
                continue
            at = max(at, last_end)  # what the range before holds is not taken again
            if at >= end:
                continue
        while end - at > READ_MOST:
            merged.append((at, READ_MOST))
            at += READ_MOST
        merged.append((at, end - at))
    return merged


def check_plan(data):
    """(reads, writes) of a check of one archive: the byte ranges it must read, merged as
    the floor reads them, and the runs of bytes cleaning changes in each comment, merged
    within the comment the same way, which it writes back. The ranges are found by walking
    the records from offset 0, and the file's last bytes, where readers look for the end
    record, are among them."""
    needed, writes = [], []

    def comment(at, length):
        if length:
            needed.append((at, length))
            runs = changed_runs(data[at:at + length])
            writes.extend(merge_ranges([(at + a, b - a) for a, b in runs]))

    pos = 0
    while pos + 4 <= len(data):
        sig = struct.unpack_from("<I", data, pos)[0]
        if sig == LOCAL_SIG:
            size = struct.unpack_from("<I", data, pos + 18)[0]
            n, e = struct.unpack_from("<HH", data, pos + 26)
            needed.append((pos, 30 + n))  # a check compares the name with the central one
            pos += 30 + n + e + size
        elif sig == CENTRAL_SIG:
            needed.append((pos, 46))
            n, e, c = struct.unpack_from("<HHH", data, pos + 28)
            needed.append((pos + 46, n))
            comment(pos + 46 + n + e, c)
            pos += 46 + n + e + c
        elif sig == END_SIG:
            needed.append((pos, 22))
            comment(pos + 22, struct.unpack_from("<H", data, pos + 20)[0])
            break
        else:
            raise ValueError("the bench made an archive its own walk cannot follow")
    # The end record readers find is looked for in the file's last 65,557 bytes, and no
    # other end record that libzip could read may stand there: a check reads them all.
    tail = min(len(data), READER_SEARCH_SPAN)
    needed.append((len(data) - tail, tail))
    return merge_ranges(needed), writes


def read_once_plan(data):
    """(reads, writes) of one read of the whole archive, window by window, and nothing else."""
    return [(at, min(READ_MOST, len(data) - at)) for at in range(0, len(data), READ_MOST)], []


def plan_record(name, data, planner=check_plan):
    reads, writes = planner(data)
    raw = name.encode()
    out = struct.pack("=I", len(raw)) + raw + struct.pack("=II", len(reads), len(writes))
    for at, length in reads + writes:
        out += struct.pack("=II", at, length)
    return out


class Workload:
    """A folder of archives and the floor's plan for them; `expect` is the text every
    pelmorix report line must hold. A workload that `cleans` is written afresh before a
    run whenever a run before it cleaned it."""

    def __init__(self, key, title, folder, make, count, expect, cleans=False, switches=(),
                 log=None, planner=check_plan):
        self.key, self.title, self.folder = key, title, Path(folder)
        self.make = make              # i -> (name, bytes)
        self.count = count
        self.expect = expect
        self.cleans = cleans
        self.switches = list(switches)
        self.log = log                # the comment log, removed before every run
        self.planner = planner
        self.folder.mkdir(parents=True, exist_ok=True)
        self.plan = self.folder.parent / (self.folder.name + ".plan")
        archives = sorted((make(i) for i in range(count)), key=lambda a: a[0].encode())
        with open(self.plan, "wb") as plan:
            for name, data in archives:
                plan.write(plan_record(name, data, planner))
        self.write(archives)
        self.archives = archives if cleans else None
        self.dirty = False

    def write(self, archives):
        for name, data in archives:
            path = self.folder / name
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, ns=OLD_TIMES_NS)

    def before_run(self, tool):
        if self.log is not None:
            self.log.unlink(missing_ok=True)
        if self.cleans and self.dirty:
            self.write(self.archives)
            self.dirty = False
        if self.cleans and tool.cleans:
            self.dirty = True


def small_archives(scratch, key, n, title=None):
    return Workload(key, title or f"{n:,} archives of 5 small entries", scratch / f"{key}-{n}",
                    lambda i: ("a%06d.zip" % i, small_archive(i)), n,
                    b"  5 File(s) in ZIP -- No Comments Found.")


def w1(scratch, n=10000):
    return small_archives(scratch, "W1", n)


def w1c(scratch):
    return Workload("W1c", "W1, a short ANSI comment cleaned in each", scratch / "w1c",
                    lambda i: ("c%06d.zip" % i,
                               small_archive(i, b"\x1b[1;33mNew upload %d!\x1b[0m" % i)),
                    10000, b"  5 File(s) in ZIP -- ANSI Sequences Removed", cleans=True)


def w2(scratch, n=65535):
    return Workload("W2", f"1 archive of {n:,} entries", scratch / f"w2-{n}",
                    lambda i: ("big.zip", many_entries_archive(n)), 1,
                    (b"%3d File(s) in ZIP -- No Comments Found." % n))


def w3(scratch):
    block = os.urandom(1 << 20)

    def make(i):
        # Rotate the block so that archives differ; entries stay incompressible.
        rot = block[i * 4099:] + block[:i * 4099]
        q = len(rot) // 4
        return ("m%03d.zip" % i,
                make_zip([(b"DATA%d.BIN" % k, rot[k * q:(k + 1) * q], b"", 0x20) for k in range(4)]))
    return Workload("W3", "200 archives of 1 MB", scratch / "w3", make, 200,
                    b"  4 File(s) in ZIP -- No Comments Found.")


def w4(scratch):
    comment = (b"\x1b[1m" * 16384)[:65535]
    return Workload("W4", "1 archive, a 65,535-byte comment of ESC [ 1 m, cleaned", scratch / "w4",
                    lambda i: ("escapes.zip", make_zip([(b"README.TXT", b"hello\r\n", b"", 0x20)],
                                                       archive_comment=comment)),
                    1, b"  1 File(s) in ZIP -- ANSI Sequences Removed", cleans=True)


def w100k(scratch):
    return small_archives(scratch, "W100k", 100000, "100,000 archives in one folder")


def wc(scratch, logged):
    # 20,000 empty entries of a 6-byte name: a local header of 36 bytes each, and a central
    # header of 55 with a 3-byte comment, ESC [ p. Every local header is there, as the walk
    # pairs each with its central header.
    entries = [(b"%06d" % k, b"", b"\x1b[p", 0x20) for k in range(20000)]
    data = make_zip(entries)
    key = "WC /C" if logged else "WC"
    title = "20,000 remaps in one 1.8 MB upload, " + ("comment log on" if logged else "no log")
    log = scratch / "wc-comments.log" if logged else None
    return Workload(key, title, scratch / ("wc-log" if logged else "wc"),
                    lambda i: ("remaps.zip", data), 1,
                    b"20000 File(s) in ZIP -- Keyboard Remaps Removed!", cleans=True,
                    switches=["/C" + str(log)] if logged else [], log=log)


def qdos_archive(headers=1000, subfields=13106):
    """Stored entries whose central headers each hold `subfields` QDOS subfields of one byte,
    a lone ESC: 5 bytes each, 65,530 bytes of extra field a header."""
    extra = (struct.pack("<HH", 0xFB4A, 1) + b"\x1b") * subfields
    out = bytearray()
    offsets = []
    for k in range(headers):
        name, data = b"Q%04d.TXT" % k, b"q %d\r\n" % k
        offsets.append(len(out))
        out += struct.pack("<IHHHHHIIIHH", LOCAL_SIG, 20, 0, 0, DOS_TIME, DOS_DATE,
                           zlib.crc32(data), len(data), len(data), len(name), 0) + name + data
    cd_offset = len(out)
    for k, lo in enumerate(offsets):
        name, data = b"Q%04d.TXT" % k, b"q %d\r\n" % k
        out += struct.pack("<IBBHHHHHIIIHHHHHII", CENTRAL_SIG, 20, 0, 20, 0, 0, DOS_TIME,
                           DOS_DATE, zlib.crc32(data), len(data), len(data), len(name),
                           len(extra), 0, 0, 0, 0x20, lo) + name + extra
    out += struct.pack("<IHHHHIIH", END_SIG, 0, 0, headers, headers, len(out) - cd_offset,
                       cd_offset, 0)
    return bytes(out)


def wq(scratch):
    data = qdos_archive()
    return Workload("WQ", "1,000 headers of 13,106 QDOS texts holding ESC, cleaned",
                    scratch / "wq", lambda i: ("qdos.zip", data), 1,
                    b"1000 File(s) in ZIP -- ANSI Sequences Removed", cleans=True,
                    planner=read_once_plan)


# The /M reader walk joins the table here once pelmorix has it: a Workload whose switches
# are ["/M"] and whose plan (check_plan) adds the reads that walk makes, added to the list
# in main() and given a target in TARGETS.


# --- running ------------------------------------------------------------------------

# The measure helper and the file it writes its figures to, set once the helpers are built.
MEASURE = [None, None]


class Tool:
    def __init__(self, name, argv, kind="peer", env=None):
        self.name = name
        self.argv = argv
        self.kind = kind              # "pelmorix", "floor", "floor2" or "peer"
        self.env = env
        self.cleans = kind != "peer"

    def command(self, w):
        if self.kind == "pelmorix":
            return self.argv + w.switches + ["*.zip"]
        if self.kind == "floor":
            return self.argv + [str(w.plan), str(w.folder)] + ([str(w.log)] if w.log else [])
        if self.kind == "floor2":
            return self.argv + [str(w.folder)]
        return [str(w.folder) if a == "{dir}" else a for a in self.argv]


def run_once(tool, w, capture=False):
    """(seconds, max RSS in KiB, exit code, stdout or None) of one run of tool on w, timed
    and measured by the measure helper around the tool's own process."""
    w.before_run(tool)
    out = subprocess.PIPE if capture else subprocess.DEVNULL
    env = dict(os.environ, **tool.env) if tool.env else None
    proc = subprocess.Popen([str(MEASURE[0]), str(MEASURE[1])] + tool.command(w), cwd=w.folder,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, env=env)
    data, _ = proc.communicate()
    fields = MEASURE[1].read_text().split() if proc.returncode == 0 else []
    if len(fields) != 3:
        sys.exit(f"measure could not run {tool.command(w)!r}")
    return int(fields[0]) / 1e9, int(fields[1]), int(fields[2]), data


def check_pelmorix(tool, w):
    """One run whose report must show every archive walked as expected."""
    _, _, code, out = run_once(tool, w, capture=True)
    lines = [l for l in out.split(b"\r\n") if b":  " in l]
    wrong = [l for l in lines if w.expect not in l]
    if code != 0 or len(lines) != w.count or wrong:
        sys.exit(f"pelmorix did not walk {w.key} as expected (exit {code}, "
                 f"{len(lines)} report lines for {w.count} archives); first wrong line: "
                 f"{(wrong or lines or [b'(none)'])[0][:120]!r}")
    if w.log is not None and (not w.log.exists() or w.log.stat().st_size == 0):
        sys.exit(f"pelmorix wrote no comment log on {w.key}")


def check_floor(tool, w):
    _, _, code, out = run_once(tool, w, capture=True)
    if code != 0 or out.count(b"\r\n") != w.count:
        sys.exit(f"the floor failed on {w.key} (exit {code}): {out[-200:]!r}")


def check_peer(tool, w):
    """A peer that fails on the workload is left out of its column rather than timed."""
    _, _, code, out = run_once(tool, w, capture=True)
    if code != 0:
        print(f"  note: {tool.name} exits {code} on {w.key}; not timed")
        return False
    return True


def median(xs):
    return statistics.median(xs)


# A pair is run again where the machine is busier than this (the one-minute load average
# over the cores): another benchmark beside it slows one half of a pair more than the other.
LOAD_HIGH = 0.75
LOAD_RETRIES = 2
CORES = os.cpu_count() or 1


def load_now():
    try:
        return float(Path("/proc/loadavg").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 0.0


class LoadWatch:
    """The load averages seen before the pairs of one workload and the pairs run again."""

    def __init__(self):
        self.seen, self.reruns, self.kept_high = [], 0, 0

    def pair(self, first, second, w):
        """{is the floor: run} of one alternating pair, run again (after a pause) while the
        load average stays above LOAD_HIGH per core, at most LOAD_RETRIES times."""
        for attempt in range(LOAD_RETRIES + 1):
            load = load_now()
            self.seen.append(load)
            got = {t.kind == "floor": run_once(t, w) for t in (first, second)}
            if load_now() <= LOAD_HIGH * CORES:
                return got
            if attempt < LOAD_RETRIES:
                self.reruns += 1
                time.sleep(0.5)
        self.kept_high += 1
        return got

    def summary(self):
        if not self.seen:
            return "no pairs"
        text = (f"load average {min(self.seen):.1f}-{max(self.seen):.1f} on {CORES} cores; "
                f"{self.reruns} pairs run again above {LOAD_HIGH * CORES:.1f}")
        if self.kept_high:
            text += f", {self.kept_high} kept at that load after {LOAD_RETRIES} tries"
        return text


def compare(floor, tools, w, runs):
    """Per tool: (its median time, the median over rounds of its time over the floor's run
    paired with it, its max RSS); and the floor's own median time and max RSS. Peers that
    take many seconds a run (on 100,000 archives) get three rounds. Says what the load was
    and which pairs it ran again."""
    check_floor(floor, w)
    result = {}
    watch = LoadWatch()
    floor_times, floor_rss = [run_once(floor, w)[0]], []
    for tool in tools:
        if tool.kind == "pelmorix":
            check_pelmorix(tool, w)
        elif tool.kind == "floor2":
            check_floor(tool, w)
        elif not check_peer(tool, w):
            continue
        if tool.kind in ("pelmorix", "floor2"):
            # Runs of a few milliseconds are mostly process start and the machine's mood:
            # more rounds, up to two seconds of floor time, steady their median.
            rounds = max(runs, min(41, int(2.0 / max(median(floor_times), 1e-4))))
        else:
            rounds = runs if w.count < 50000 else min(runs, 3)
        times, ratios, rss = [], [], []
        for r in range(rounds):
            pair = (floor, tool) if r % 2 == 0 else (tool, floor)
            got = watch.pair(pair[0], pair[1], w)
            (ft, frss, _, _), (tt, trss, _, _) = got[True], got[False]
            floor_times.append(ft)
            floor_rss.append(frss)
            times.append(tt)
            rss.append(trss)
            ratios.append(tt / ft)
        result[tool.name] = (median(times), median(ratios), max(rss))
    result["floor"] = (median(floor_times), 1.0, max(floor_rss))
    print(f"  {w.key}: {watch.summary()}", flush=True)
    return result


def fmt_s(seconds):
    return f"{seconds:.3f} s" if seconds >= 0.0995 else f"{seconds * 1000:.1f} ms"


# --- the report ---------------------------------------------------------------------

def build_helpers(scratch):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not cc:
        sys.exit("a C compiler (cc) is needed for the floor and the measure helper")
    out = scratch / "bin"
    out.mkdir(exist_ok=True)
    built = {}
    # The floors are linked statically where the C library allows it: nothing they do needs
    # the dynamic loader, whose start would be counted against them.
    for name, extra in (("measure", []), ("floor", ["-static"]), ("floor2", ["-static"]),
                        ("libzip_comments", ["-lzip"])):
        target = out / name
        for flags in ([extra, [f for f in extra if f != "-static"]] if "-static" in extra else [extra]):
            proc = subprocess.run([cc, "-O2", "-o", str(target), str(HERE / f"{name}.c")] + flags,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if proc.returncode == 0:
                if flags != extra:
                    print(f"  note: {name} could not be linked statically; it is linked dynamically")
                break
        if proc.returncode == 0:
            built[name] = target
        elif name != "libzip_comments":
            sys.exit(f"building {name}.c failed:\n{proc.stderr.decode(errors='replace')}")
    return built


def peers_available(built, quick):
    peers = []
    if "libzip_comments" in built:
        # TZ set, so that libzip's time conversions do not look for the local zone anew.
        peers.append(Tool("libzip", [str(built["libzip_comments"]), "{dir}"], env={"TZ": "UTC"}))
    else:
        print("  note: libzip's header is not installed (Debian: libzip-dev); no libzip column")
    if quick:
        return peers
    if shutil.which("unzip"):
        # unzip expands a quoted wildcard itself: one process over every archive.
        peers.append(Tool("unzip -Zz", ["unzip", "-Zz", "*.zip"]))
    seven = shutil.which("7z") or shutil.which("7za") or shutil.which("7zz")
    if seven:
        peers.append(Tool("7z l", [seven, "l", "-an", "-ai!*.zip"]))
    peers.append(Tool("zipfile", [sys.executable, str(HERE / "zipfile_comments.py"), "{dir}"]))
    return peers


def print_table(results, workloads, peers):
    names = [p.name for p in peers]
    head = (["workload", "floor", "floor2 / floor", "pelmorix / floor", "target",
             "pelmorix /M / floor"]
            + [f"{n} / floor" for n in names])
    rows = []
    for w in workloads:
        r = results[w.key]
        target = TARGETS.get(w.key)
        row = [f"{w.key}: {w.title}", fmt_s(r["floor"][0]),
               f"{r['floor2'][1]:.2f}" if "floor2" in r else "-", f"{r['pelmorix'][1]:.2f}",
               f"{target:.2f}" if target else "-",
               f"{r['pelmorix /M'][1]:.2f}" if "pelmorix /M" in r else "-"]
        for n in names:
            row.append(f"{r[n][1]:.2f}" if n in r else "-")
        rows.append(row)
    widths = [max(len(x[i]) for x in [head] + rows) for i in range(len(head))]
    line = lambda cells: "| " + " | ".join(c.ljust(wd) for c, wd in zip(cells, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (wd + 2) for wd in widths) + "|")
    for row in rows:
        print(line(row))
    print("floor: its median time. floor2: a second floor, written apart, that finds the same "
          "ranges itself (no plan, no comment log). Every other cell: the median over the rounds of that tool's "
          "time divided by the floor's run paired with it (1.00: as fast as the floor). Peers only "
          "read, also where pelmorix and the floor clean.")
    print("max RSS, pelmorix (floor): " + ", ".join(
        f"{w.key} {results[w.key]['pelmorix'][2] / 1024:.1f} ({results[w.key]['floor'][2] / 1024:.1f}) MiB"
        for w in workloads))


def verdict(ok):
    return "met" if ok else "MISSED"


def print_targets(results, workloads):
    print("Targets:")
    for w in workloads:
        r = results[w.key]
        mine = r["pelmorix"][1]
        target = TARGETS.get(w.key)
        peers = {n: v[1] for n, v in r.items()
                 if n not in ("pelmorix", "pelmorix /M", "floor", "floor2")}
        parts = []
        if target:
            parts.append(f"pelmorix / floor {mine:.2f}, at most {target:.2f}: {verdict(mine <= target)}")
        if peers:
            best = min(peers, key=peers.get)
            reading = " (the peers only read)" if w.cleans else ""
            parts.append(f"fastest peer {best} / floor {peers[best]:.2f}{reading}, pelmorix "
                         f"ahead: {verdict(mine < peers[best])}")
        if "pelmorix /M" in r:
            m = r["pelmorix /M"][1]
            if w.key == "W2":
                parts.append(f"/M / floor {m:.2f}, at most {FROM_END_W2:.2f}: "
                             f"{verdict(m <= FROM_END_W2)}")
            elif w.key in FROM_END_OVER_DEFAULT:
                most = FROM_END_OVER_DEFAULT[w.key]
                parts.append(f"/M {m / mine:.2f} times the forward walk, at most {most:.2f}: "
                             f"{verdict(m / mine <= most)}")
        if parts:
            print(f"  {w.key}: " + "; ".join(parts))
    if "W100k" in results:
        rss = results["W100k"]["pelmorix"][2]
        print(f"  W100k max RSS {rss / 1024:.1f} MiB, at most {RSS_TARGET_KIB / 1024:.0f} MiB: "
              f"{verdict(rss <= RSS_TARGET_KIB)}")
    if "WC" in results and "WC /C" in results:
        a, b = results["WC"], results["WC /C"]
        print(f"  comment log: pelmorix {fmt_s(a['pelmorix'][0])} without /C, "
              f"{fmt_s(b['pelmorix'][0])} with it (the floor {fmt_s(a['floor'][0])} and "
              f"{fmt_s(b['floor'][0])}: one open, append per entry and fsync per archive)")


def growth(pelmorix, floor, make, sizes, unit, units, runs):
    """pelmorix / floor, and pelmorix's time per archive or entry, at each size; the sizes
    take turns round by round, so a busy spell of the machine falls on all of them alike."""
    workloads = [make(n) for n in sizes]
    for w in workloads:
        check_pelmorix(pelmorix, w)
    times = [[] for _ in workloads]
    ratios = [[] for _ in workloads]
    rss = [[] for _ in workloads]
    for r in range(runs):
        for i, w in enumerate(workloads):
            f = run_once(floor, w)[0]
            t, m, _, _ = run_once(pelmorix, w)
            times[i].append(t)
            ratios[i].append(t / f)
            rss[i].append(m)
    print(f"| {units} | pelmorix | pelmorix / floor | per {unit} since the previous size | max RSS |")
    print("|---|---|---|---|---|")
    prev = None
    points = []
    for n, t, q, m in zip(sizes, times, ratios, rss):
        t = median(t)
        step = "-" if prev is None else f"{(t - prev[1]) / (n - prev[0]) * 1e6:.3f} us"
        print(f"| {n:,} | {fmt_s(t)} | {median(q):.2f} | {step} | {max(m) / 1024:.1f} MiB |")
        prev = (n, t)
        points.append((n, t, max(m)))
    for w in workloads:
        shutil.rmtree(w.folder, ignore_errors=True)
    return points


# /X against the default on the same workloads: its time over the default's run paired with
# it, at most this.
STRICT_TARGET = 1.1


def strict_cost(pelmorix, strict, scratch, runs):
    """pelmorix /X over pelmorix on W1 and W4, in one run: the two take turns round by round,
    and the figure is the median of each round's ratio."""
    print("Strict cleaning (/X) over the default, paired round by round:")
    print("| workload | pelmorix | pelmorix /X | /X / default | target |")
    print("|---|---|---|---|---|")
    for make in (w1, w4):
        w = make(scratch)
        check_pelmorix(pelmorix, w)
        check_pelmorix(strict, w)
        plain, mine, ratios = [], [], []
        rounds = max(runs, 21)
        for r in range(rounds):
            pair = (pelmorix, strict) if r % 2 == 0 else (strict, pelmorix)
            got = {t.name: run_once(t, w)[0] for t in pair}
            plain.append(got[pelmorix.name])
            mine.append(got[strict.name])
            ratios.append(got[strict.name] / got[pelmorix.name])
        q = median(ratios)
        print(f"| {w.key} | {fmt_s(median(plain))} | {fmt_s(median(mine))} | {q:.2f} | "
              f"{STRICT_TARGET:.2f}: {verdict(q <= STRICT_TARGET)} |")
        shutil.rmtree(w.folder, ignore_errors=True)


def syscall_profile(pelmorix, floor, scratch):
    """System calls per archive of pelmorix and the floor over 1,000 W1 archives, counted
    by strace -c where it is installed: the calls pelmorix makes beyond the floor's."""
    strace = shutil.which("strace")
    if not strace:
        print("(strace is not installed: no system-call counts)")
        return
    w = small_archives(scratch, "S", 1000)
    counts = {}
    for tool in (pelmorix, floor):
        log = scratch / "strace-c.txt"
        subprocess.run([strace, "-f", "-c", "-o", str(log)] + tool.command(w), cwd=w.folder,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False)
        calls = {}
        for line in log.read_text().splitlines():
            f = line.split()
            if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
                calls[f[-1]] = int(f[3])
        counts[tool.name] = calls
    shutil.rmtree(w.folder)
    names = sorted(set(counts["pelmorix"]) | set(counts["floor"]),
                   key=lambda n: -max(counts["pelmorix"].get(n, 0), counts["floor"].get(n, 0)))
    print("System calls per archive, 1,000 W1 archives (strace -c):")
    print("| call | pelmorix | floor |")
    print("|---|---|---|")
    rest = {"pelmorix": 0, "floor": 0}
    for n in names:
        p, f = counts["pelmorix"].get(n, 0), counts["floor"].get(n, 0)
        if max(p, f) * 2 >= w.count:
            print(f"| {n} | {p / w.count:.2f} | {f / w.count:.2f} |")
        else:
            rest["pelmorix"] += p
            rest["floor"] += f
    print(f"| all others, for the whole run | {rest['pelmorix']} | {rest['floor']} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", help="pelmorix binary (default: $PELMORIX_BIN, else build-bench/pelmorix)",
                    default=os.environ.get("PELMORIX_BIN") or str(ROOT / "build-bench" / "pelmorix"))
    ap.add_argument("--runs", type=int, default=None,
                    help="rounds per tool and workload (default 7, or 5 with --quick)")
    ap.add_argument("--scratch", help="folder for the workloads (default: a new temporary folder)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder and its workloads")
    ap.add_argument("--quick", action="store_true",
                    help="W1, W1c and W2 against the floor and libzip only; no growth series")
    ap.add_argument("--only", help="comma-separated workload keys to time (default: all)")
    ap.add_argument("--strict", action="store_true",
                    help="only /X against the default on W1 and W4")
    args = ap.parse_args()
    runs = args.runs or (5 if args.quick else 7)
    binary = Path(args.bin).resolve()
    if not binary.is_file():
        sys.exit(f"no pelmorix binary at {binary}: build one (bench/run.sh does) or pass --bin")

    scratch = Path(args.scratch or tempfile.mkdtemp(prefix="pelmorix-bench-")).resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        built = build_helpers(scratch)
        MEASURE[:] = [built["measure"], scratch / "measured.txt"]
        peers = peers_available(built, args.quick)
        pelmorix = Tool("pelmorix", [str(binary), "/B"], kind="pelmorix")
        # The walk from the end on the same workloads, beside the forward walk.
        from_end = Tool("pelmorix /M", [str(binary), "/B", "/M"], kind="pelmorix")
        floor = Tool("floor", [str(built["floor"])], kind="floor")
        # The second floor, written apart from the first, finds its ranges itself: where it
        # is faster than the first, the first does more than it must.
        second = Tool("floor2", [str(built["floor2"])], kind="floor2")
        strict = Tool("pelmorix /X", [str(binary), "/B", "/X"], kind="pelmorix")
        print(f"pelmorix: {binary}; {runs} rounds per tool; scratch {scratch}")
        if args.strict:
            strict_cost(pelmorix, strict, scratch, runs)
            return
        makers = [("W1", w1), ("W1c", w1c), ("W2", w2)]
        if not args.quick:
            makers += [("W3", w3), ("W4", w4), ("W100k", w100k),
                       ("WC", lambda s: wc(s, False)), ("WC /C", lambda s: wc(s, True)),
                       ("WQ", wq)]
        if args.only:
            keep = set(args.only.split(","))
            makers = [(k, m) for k, m in makers if k in keep]
        results, workloads = {}, []
        for key, make in makers:
            print(f"making and timing {key} ...", flush=True)
            w = make(scratch)
            workloads.append(w)
            seconds = [second] if w.log is None and w.planner is check_plan else []
            results[w.key] = compare(floor, [pelmorix, from_end] + seconds + peers, w, runs)
            if w.count > 1000:
                shutil.rmtree(w.folder, ignore_errors=True)  # keeps the scratch folder small
        print()
        print_table(results, workloads, peers)
        print()
        print_targets(results, workloads)
        if not args.quick and not args.only:
            print()
            strict_cost(pelmorix, strict, scratch, runs)
            print()
            syscall_profile(pelmorix, floor, scratch)
            print()
            print("How time grows (medians; the floor runs beside pelmorix in the same rounds):")
            growth(pelmorix, floor, lambda n: small_archives(scratch, "G1", n), (1000, 10000, 50000),
                   "archive", "archives", 5)
            print()
            points = growth(pelmorix, floor, lambda n: w2(scratch, n), (1000, 10000, 65535),
                            "entry", "entries", 5)
            small, large = points[0][2], points[-1][2]
            print(f"W2 max RSS at {points[0][0]:,} and {points[-1][0]:,} entries: "
                  f"{small / 1024:.1f} and {large / 1024:.1f} MiB: "
                  f"{verdict(large <= small * 1.05 + 256)} (target: the same)")
    finally:
        if args.keep:
            print(f"kept {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
