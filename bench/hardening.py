#!/usr/bin/env python3
"""What the Debian hardening flags cost: a hardened and a plain Release pelmorix timed on W1
and W2 in alternating rounds, each round's hardened time over the plain one's, the median
ratio printed per workload (1.00: no cost). bench/hardening.sh builds the two and runs this."""

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (the workloads and the measure helper of bench/run.sh)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--hardened", required=True, help="pelmorix built with PELMORIX_HARDENING=ON")
    ap.add_argument("--plain", required=True, help="pelmorix built with PELMORIX_HARDENING=OFF")
    ap.add_argument("--runs", type=int, default=15, help="rounds per workload (default 15)")
    args = ap.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="pelmorix-hardening-"))
    try:
        built = bench.build_helpers(scratch)
        bench.MEASURE[:] = [built["measure"], scratch / "measured.txt"]
        hardened = bench.Tool("hardened", [str(Path(args.hardened).resolve()), "/B"], kind="pelmorix")
        plain = bench.Tool("plain", [str(Path(args.plain).resolve()), "/B"], kind="pelmorix")
        print("workload  hardened/plain (median of %d rounds)  hardened ms  plain ms" % args.runs)
        for make in (bench.w1, bench.w2):
            w = make(scratch)
            for tool in (hardened, plain):
                bench.check_pelmorix(tool, w)
            ratios, times = [], {"hardened": [], "plain": []}
            for r in range(args.runs):
                pair = (hardened, plain) if r % 2 == 0 else (plain, hardened)
                got = {t.name: bench.run_once(t, w)[0] for t in pair}
                for name, seconds in got.items():
                    times[name].append(seconds)
                ratios.append(got["hardened"] / got["plain"])
            print("%-8s  %.3f                                %10.1f  %8.1f"
                  % (w.key, bench.median(ratios), bench.median(times["hardened"]) * 1e3,
                     bench.median(times["plain"]) * 1e3))
            shutil.rmtree(w.folder, ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
