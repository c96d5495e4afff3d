#!/usr/bin/env python3
"""Times two pelmorix binaries against each other on the bench workloads: they take turns
round by round, and each figure is the median of the rounds' ratios (new / old), with the
forward walk and the walk from the end (/M) apart.

  python3 bench/ab.py OLD NEW [--only W1,W2,W3,W4] [--runs N] [--scratch DIR]

For a change that must not move the figures of bench/run.sh: a ratio near 1.00 on every
workload (machines are noisy; run it twice where one figure stands apart).
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402

MAKERS = {"W1": bench.w1, "W1c": bench.w1c, "W2": bench.w2, "W3": bench.w3, "W4": bench.w4,
          "W100k": bench.w100k, "WQ": bench.wq}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--only", default="W1,W1c,W2,W3,W4")
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--scratch")
    args = ap.parse_args()
    scratch = Path(args.scratch or tempfile.mkdtemp(prefix="pelmorix-ab-")).resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        built = bench.build_helpers(scratch)
        bench.MEASURE[:] = [built["measure"], scratch / "measured.txt"]
        print("| workload | walk | old | new | new / old |")
        print("|---|---|---|---|---|")
        for key in args.only.split(","):
            w = MAKERS[key](scratch)
            for walk, extra in (("forward", []), ("/M", ["/M"])):
                old = bench.Tool("old", [str(Path(args.old).resolve()), "/B"] + extra, kind="pelmorix")
                new = bench.Tool("new", [str(Path(args.new).resolve()), "/B"] + extra, kind="pelmorix")
                bench.check_pelmorix(old, w)
                bench.check_pelmorix(new, w)
                times = {"old": [], "new": []}
                ratios = []
                for r in range(args.runs):
                    pair = (old, new) if r % 2 == 0 else (new, old)
                    got = {t.name: bench.run_once(t, w)[0] for t in pair}
                    for name, seconds in got.items():
                        times[name].append(seconds)
                    ratios.append(got["new"] / got["old"])
                print(f"| {key} | {walk} | {bench.fmt_s(bench.median(times['old']))} | "
                      f"{bench.fmt_s(bench.median(times['new']))} | {bench.median(ratios):.3f} |",
                      flush=True)
            shutil.rmtree(w.folder, ignore_errors=True)
    finally:
        if not args.scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
