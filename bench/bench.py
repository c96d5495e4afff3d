#!/usr/bin/env python3
"""Times pelmorix against the least a run can cost and against other ZIP readers.

    python3 bench/bench.py [--bin PATH] [--runs 5] [--scratch DIR] [--keep] [--quick]

bench/run.sh builds a Release binary into build-bench/ and runs this script with it.

Workloads, made in a scratch folder (all stored ZIPs that pelmorix walks from offset 0:
sizes in the local headers, no data descriptors):
  W1  10,000 archives of 5 small entries
  W2  1 archive of 65,535 entries
  W3  200 archives of 1 MB (4 stored entries of 256 KiB)
  W4  1,000 archives whose comments are full of escape sequences (the scrub path);
      pelmorix cleans them, so W4 is written afresh before every run of any tool

Tools: pelmorix (/B, spec *.zip in the workload folder); the floor (bench/floor.c: the
system calls pelmorix cannot avoid); a bare buffered walk and the same walk with one
pread per piece (bench/walk.c); unzip -Zz over every archive; Python's zipfile reading
every comment; 7z l and libzip where installed. Each tool is run alternately with
pelmorix, so every ratio compares timings taken side by side on a noisy machine. Wall
times are medians. bench/measure.c forks each run and takes its wall time and peak
memory (max RSS from wait4), so neither counts the Python that drives the runs.

Then how time grows: W1 at 1,000, 10,000 and 50,000 archives, W2 at 1,000, 10,000 and
65,535 entries, with the time per archive or entry between the sizes, max RSS, and the
floor at the same sizes.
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
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

LOCAL_SIG, CENTRAL_SIG, END_SIG = 0x04034B50, 0x02014B50, 0x06054B50
DOS_TIME = (4 << 11) | (5 << 5) | 3
DOS_DATE = ((2001 - 1980) << 9) | (2 << 5) | 3
OLD_TIMES_NS = (1015218367 * 10**9, 981173106 * 10**9 + 123456789)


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


def write_archive(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=OLD_TIMES_NS)


def small_archive(i):
    return make_zip([(b"FILE%d.TXT" % k, (b"line %d of archive %d\r\n" % (k, i)) * (k + 2), b"", 0x20)
                     for k in range(5)])


def many_entries_archive(count):
    return make_zip([(b"F%05d.TXT" % k, b"entry %d\r\n" % k, b"", 0x20) for k in range(count)])


def escape_comment(i, length):
    pieces = [b"\x1b[1;33mNew upload! \x1b[0m", b"\x1b[0;68;\"dir /p\";13p",
              b"\x1b[2J", b"Call us: 555-%04d " % i, b"\x1b[0;59;\"FORMAT C:\";13p",
              b"\x1b[5;31mwarez\x1b[0m "]
    text = bytearray()
    k = 0
    while len(text) < length:
        text += pieces[k % len(pieces)]
        k += 1
    return bytes(text[:length])


def escape_archive(i):
    entries = [(b"PART%d.TXT" % k, b"part %d\r\n" % k, escape_comment(i + k, 120 + 40 * k), 0x20)
               for k in range(5)]
    return make_zip(entries, archive_comment=escape_comment(i, 1000))


class Workload:
    """A folder of archives; `expect` is the text every pelmorix report line must hold."""

    def __init__(self, key, title, folder, archives, expect, remake=False):
        self.key, self.title, self.folder = key, title, Path(folder)
        self.archives = archives      # [(name, bytes)]; kept only when remade per run
        self.count = len(archives)
        self.expect = expect
        self.remake = remake
        self.folder.mkdir(parents=True, exist_ok=True)
        self.write()
        if not remake:
            self.archives = None

    def write(self):
        for name, data in self.archives:
            write_archive(self.folder / name, data)

    def before_run(self):
        if self.remake:
            self.write()


def w1(scratch, n):
    return Workload("W1", f"{n:,} archives of 5 small entries", scratch / f"w1-{n}",
                    [("a%06d.zip" % i, small_archive(i)) for i in range(n)],
                    b"  5 File(s) in ZIP -- No Comments Found.")


def w2(scratch, n):
    return Workload("W2", f"1 archive of {n:,} entries", scratch / f"w2-{n}",
                    [("big.zip", many_entries_archive(n))],
                    (b"%3d File(s) in ZIP -- No Comments Found." % n))


def w3(scratch):
    block = os.urandom(1 << 20)
    archives = []
    for i in range(200):
        # Rotate the block so that archives differ; entries stay incompressible.
        rot = block[i * 4099:] + block[:i * 4099]
        q = len(rot) // 4
        archives.append(("m%03d.zip" % i, make_zip(
            [(b"DATA%d.BIN" % k, rot[k * q:(k + 1) * q], b"", 0x20) for k in range(4)])))
    return Workload("W3", "200 archives of 1 MB", scratch / "w3", archives,
                    b"  4 File(s) in ZIP -- No Comments Found.")


def w4(scratch):
    return Workload("W4", "1,000 archives, comments full of escapes", scratch / "w4",
                    [("e%04d.zip" % i, escape_archive(i)) for i in range(1000)],
                    b"  5 File(s) in ZIP -- Keyboard Remaps Removed!", remake=True)


# --- running ------------------------------------------------------------------------

# The measure helper and the file it writes its figures to, set once the helpers are built.
MEASURE = [None, None]


class Tool:
    def __init__(self, name, argv, per_folder_arg=False):
        self.name = name
        self.argv = argv
        self.per_folder_arg = per_folder_arg

    def command(self, folder):
        return self.argv + ([str(folder)] if self.per_folder_arg else [])


def run_once(tool, workload, capture=False):
    """(seconds, max RSS in KiB, exit code, stdout or None) of one run of tool on workload,
    timed and measured by the measure helper around the tool's own process."""
    workload.before_run()
    out = subprocess.PIPE if capture else subprocess.DEVNULL
    proc = subprocess.Popen([str(MEASURE[0]), str(MEASURE[1])] + tool.command(workload.folder),
                            cwd=workload.folder, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.DEVNULL)
    data, _ = proc.communicate()
    fields = MEASURE[1].read_text().split() if proc.returncode == 0 else []
    if len(fields) != 3:
        sys.exit(f"measure could not run {tool.command(workload.folder)!r}")
    return int(fields[0]) / 1e9, int(fields[1]), int(fields[2]), data


def check_pelmorix(tool, workload):
    """One run whose report must show every archive walked as expected."""
    _, _, code, out = run_once(tool, workload, capture=True)
    lines = [l for l in out.split(b"\r\n") if b":  " in l]
    wrong = [l for l in lines if workload.expect not in l]
    if code != 0 or len(lines) != workload.count or wrong:
        sys.exit(f"pelmorix did not walk {workload.key} as expected (exit {code}, "
                 f"{len(lines)} report lines for {workload.count} archives); first wrong line: "
                 f"{(wrong or lines or [b'(none)'])[0][:120]!r}")


def check_peer(tool, workload):
    """A peer that fails on the workload is left out of its column rather than timed."""
    _, _, code, out = run_once(tool, workload, capture=True)
    if code != 0:
        print(f"  note: {tool.name} exits {code} on {workload.key}: {out[-200:]!r}; not timed")
        return False
    return True


def median(xs):
    return statistics.median(xs)


def compare(pelmorix, peers, workload, runs):
    """Per peer: (pelmorix medians, peer medians) from runs taken alternately."""
    check_pelmorix(pelmorix, workload)
    result = {"pelmorix": [], "rss": []}
    for peer in peers:
        if not check_peer(peer, workload):
            continue
        mine, theirs = [], []
        for _ in range(runs):
            t, rss, _, _ = run_once(pelmorix, workload)
            mine.append(t)
            result["rss"].append(rss)
            t, _, _, _ = run_once(peer, workload)
            theirs.append(t)
        # Runs side by side share the machine's mood, so the ratio is the median of the
        # ratios of each pair rather than a ratio of medians taken minutes apart.
        result[peer.name] = (median(mine), median(theirs),
                             median(t / m for m, t in zip(mine, theirs)))
        result["pelmorix"] += mine
    if not peers:
        for _ in range(runs):
            t, rss, _, _ = run_once(pelmorix, workload)
            result["pelmorix"].append(t)
            result["rss"].append(rss)
    return result


def fmt_s(seconds):
    return f"{seconds:.3f} s" if seconds >= 0.0995 else f"{seconds * 1000:.1f} ms"


# --- the report ---------------------------------------------------------------------

def build_helpers(scratch):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not cc:
        sys.exit("a C compiler (cc) is needed for the floor and the walk")
    out = scratch / "bin"
    out.mkdir(exist_ok=True)
    built = {}
    for name, extra in (("measure", []), ("floor", []), ("walk", []),
                        ("libzip_comments", ["-lzip"])):
        target = out / name
        proc = subprocess.run([cc, "-O2", "-o", str(target), str(HERE / f"{name}.c")] + extra,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if proc.returncode == 0:
            built[name] = target
        elif name != "libzip_comments":
            sys.exit(f"building {name}.c failed:\n{proc.stderr.decode(errors='replace')}")
    return built


def peers_available(built):
    peers = [Tool("floor", [str(built["floor"])], per_folder_arg=True),
             Tool("buffered walk", [str(built["walk"]), "buffered"], per_folder_arg=True),
             Tool("pread per piece", [str(built["walk"]), "piece"], per_folder_arg=True)]
    if shutil.which("unzip"):
        # unzip expands a quoted wildcard itself: one process over every archive.
        peers.append(Tool("unzip -Zz", ["unzip", "-Zz", "*.zip"]))
    peers.append(Tool("zipfile", [sys.executable, str(HERE / "zipfile_comments.py")],
                      per_folder_arg=True))
    seven = shutil.which("7z") or shutil.which("7za") or shutil.which("7zz")
    if seven:
        peers.append(Tool("7z l", [seven, "l", "-an", "-ai!*.zip"]))
    if "libzip_comments" in built:
        peers.append(Tool("libzip", [str(built["libzip_comments"])], per_folder_arg=True))
    return peers


def print_table(results, workloads, peers):
    names = [p.name for p in peers]
    head = ["workload", "pelmorix"] + names
    rows = []
    for w in workloads:
        r = results[w.key]
        row = [f"{w.key}: {w.title}", fmt_s(median(r["pelmorix"]))]
        for n in names:
            if n in r:
                _, theirs, ratio = r[n]
                row.append(f"{fmt_s(theirs)} x{ratio:.2f}")
            else:
                row.append("-")
        rows.append(row)
    widths = [max(len(x[i]) for x in [head] + rows) for i in range(len(head))]
    line = lambda cells: "| " + " | ".join(c.ljust(wd) for c, wd in zip(cells, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (wd + 2) for wd in widths) + "|")
    for row in rows:
        print(line(row))
    print("Each cell after pelmorix: that tool's median time, then x the median over its runs "
          "of its time divided by the pelmorix run just before (above 1: pelmorix is faster).")
    print("pelmorix max RSS: " + ", ".join(
        f"{w.key} {max(results[w.key]['rss']) / 1024:.1f} MiB" for w in workloads))


def verdict(ok):
    return "met" if ok else "MISSED"


def print_targets(results):
    def ratio(key, peer):  # the peer's time over pelmorix's
        r = results.get(key, {}).get(peer)
        return None if r is None else r[2]
    print("Targets:")
    for key, peer, limit, kind in (("W1", "floor", 1.2, "within"),
                                   ("W1", "unzip -Zz", 4, "faster"),
                                   ("W2", "buffered walk", 2.0, "within"),
                                   ("W2", "unzip -Zz", 50, "faster")):
        q = ratio(key, peer)
        if q is None:
            print(f"  {key} vs {peer}: not measured")
        elif kind == "within":
            print(f"  {key}: pelmorix / {peer} = {1 / q:.2f} (target at most {limit:.1f}): "
                  f"{verdict(1 / q <= limit)}")
        else:
            print(f"  {key}: {peer} / pelmorix = {q:.1f} (target at least {limit}): {verdict(q >= limit)}")
            floor = ratio(key, "floor")
            if floor is not None:
                # What a program making only the unavoidable calls would reach, chained
                # through the side-by-side ratios of both with pelmorix.
                print(f"      for comparison {peer} / floor = {q / floor:.1f}")


def growth(pelmorix, floor, make, sizes, unit, units, runs):
    """Times pelmorix, and the floor beside it, at each size; gives (size, median, max RSS)
    points of pelmorix. The sizes take turns, run by run, so a busy spell of the machine
    falls on all of them alike, and short runs go on for more rounds until all of them
    have taken three seconds (51 rounds at most), so that their medians hold as steady as
    those of the long ones. The floor shows what the file system adds as a folder grows."""
    workloads = [make(n) for n in sizes]
    for w in workloads:
        check_pelmorix(pelmorix, w)
    times = [[] for _ in workloads]
    floors = [[] for _ in workloads]
    rss = [[] for _ in workloads]
    rounds = 0
    while rounds < runs or (sum(map(sum, times)) < 3.0 and rounds < 51):
        for i, w in enumerate(workloads):
            t, r, _, _ = run_once(pelmorix, w)
            times[i].append(t)
            rss[i].append(r)
            floors[i].append(run_once(floor, w)[0])
        rounds += 1
    points = [(n, median(t), max(r), median(f)) for n, t, r, f in zip(sizes, times, rss, floors)]
    print(f"| {units} | pelmorix | per {unit} since the previous size | max RSS | floor |")
    print("|---|---|---|---|---|")
    prev = None
    for n, t, r, f in points:
        step = "-" if prev is None else f"{(t - prev[1]) / (n - prev[0]) * 1e6:.3f} us"
        print(f"| {n:,} | {fmt_s(t)} | {step} | {r / 1024:.1f} MiB | {fmt_s(f)} |")
        prev = (n, t)
    # Linear: an archive or entry added to a large workload costs no more than one added
    # to a small one. (Cheaper is fine: fixed costs are spread thinner.)
    slopes = [(b[1] - a[1]) / (b[0] - a[0]) for a, b in zip(points, points[1:])]
    if min(slopes) <= 0:
        print(f"per-{unit} cost: a larger size ran faster than a smaller one; the machine is "
              f"too busy to tell (run again)")
    else:
        growth = max(slopes[1:]) / slopes[0]
        print(f"per-{unit} cost of the later steps over the first: x{growth:.2f} "
              f"({rounds} rounds): {verdict(growth <= 1.5)} (target: linear, at most x1.5 here)")
    return points


def syscall_profile(pelmorix, floor, scratch):
    """System calls per archive of pelmorix and the floor over 1,000 W1 archives, counted
    by strace -c where it is installed: the calls pelmorix makes beyond the floor's."""
    strace = shutil.which("strace")
    if not strace:
        print("(strace is not installed: no system-call counts)")
        return
    w = w1(scratch, 1000)
    counts = {}
    for tool in (pelmorix, floor):
        log = scratch / "strace-c.txt"
        subprocess.run([strace, "-f", "-c", "-o", str(log)] + tool.command(w.folder), cwd=w.folder,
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
    ap.add_argument("--runs", type=int, default=5, help="timed runs per tool and workload (default 5)")
    ap.add_argument("--scratch", help="folder for the workloads (default: a new temporary folder)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder and its workloads")
    ap.add_argument("--quick", action="store_true", help="W1 and W2 only, no growth series")
    args = ap.parse_args()
    binary = Path(args.bin).resolve()
    if not binary.is_file():
        sys.exit(f"no pelmorix binary at {binary}: build one (bench/run.sh does) or pass --bin")

    scratch = Path(args.scratch or tempfile.mkdtemp(prefix="pelmorix-bench-")).resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        built = build_helpers(scratch)
        MEASURE[:] = [built["measure"], scratch / "measured.txt"]
        peers = peers_available(built)
        pelmorix = Tool("pelmorix", [str(binary), "/B", "*.zip"])
        print(f"pelmorix: {binary}; {args.runs} runs per tool; scratch {scratch}")
        print("making workloads ...", flush=True)
        workloads = [w1(scratch, 10000), w2(scratch, 65535)]
        if not args.quick:
            workloads += [w3(scratch), w4(scratch)]
        results = {}
        for w in workloads:
            print(f"timing {w.key} ...", flush=True)
            results[w.key] = compare(pelmorix, peers, w, args.runs)
        print()
        print_table(results, workloads, peers)
        print()
        print_targets(results)
        floor = next(p for p in peers if p.name == "floor")
        print()
        syscall_profile(pelmorix, floor, scratch)
        if not args.quick:
            print()
            print("How time grows (medians; the floor runs beside pelmorix in the same rounds):")
            growth(pelmorix, floor, lambda n: w1(scratch, n), (1000, 10000, 50000),
                   "archive", "archives", args.runs)
            print()
            points = growth(pelmorix, floor, lambda n: w2(scratch, n), (1000, 10000, 65535),
                            "entry", "entries", args.runs)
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
