"""The road in stretches on the benchmark vehicle: a body too large for one pass,
in bounded memory, against the single pass on the same body where one fits.

    .venv/bin/python -P bench/road/bench_chunked.py [--triangles 10000000] [--depth 7] [--memory 8G]
        [--fit-depth 2] [--runs 1] [--orders cad,shuffled] [--keep DIR]

The vehicle of bench/road/vehicle_body.py (its parts' triangles in the order a CAD
tool writes them, and shuffled), converted once with krinconv; then, each run a
child process of its own, `orvex-nodes body.krin` with every output:

- at --depth with --memory: completes, the number of stretches, wall time and peak
  RSS (the child's, from wait4) against 1.25 x the budget;
- at --fit-depth, where one pass fits: the single pass (no --memory, the default
  budget) against the road in stretches made to take several by a --memory of a
  third of the single pass's peak; the same body, depth and outputs on both sides,
  the best of --runs on each.

Other work on the machine slows every figure; both sides of the ratio are taken in
this run.
"""
import argparse
import json
import os
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from vehicle_body import write_vehicle  # noqa: E402

from orvex.road.memory import parse_size, size_text  # noqa: E402

TARGET_PEAK = 1.25   # peak RSS over the --memory budget, at most
TARGET_TIME = 1.5    # stretches over the single pass, same body and depth, at most


def scripts(name):
    return str(Path(sysconfig.get_path("scripts")) / name)


def road(krin, out, depth, memory=None):
    """One orvex-nodes run in a child: (wall s, peak RSS bytes, stretches, nodes)."""
    command = [scripts("orvex-nodes"), str(krin), "--out", str(out), "--depth", str(depth), "--no-progress", "-q"]
    if memory is not None:
        command += ["--memory", str(memory)]
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    errors = child.stderr.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{errors}")
    figures = json.loads((Path(out) / "run.json").read_text())["summary"]
    return seconds, usage.ru_maxrss * 1024, figures["stretches"], sum(r["nodes"] for r in figures["levels"])


def best(runs, *args, **kwargs):
    """The run of the least wall time of `runs`."""
    return min((road(*args, **kwargs) for _ in range(runs)), key=lambda r: r[0])


def body_file(folder, triangles, order):
    stl, krin = folder / f"stl_{order}", folder / f"vehicle_{order}.krin"
    if not krin.exists():
        n = write_vehicle(stl, triangles, None if order == "cad" else np.random.default_rng(7))
        subprocess.run([scripts("krinconv"), "-d", str(stl), "-o", str(krin), "--overwrite"], check=True,
                       stdout=subprocess.DEVNULL)
        print(f"{order}: {n} triangles, {krin.stat().st_size / 1e6:.0f} MB of .krin", flush=True)
    return krin


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--triangles", type=int, default=10_000_000)
    parser.add_argument("--depth", type=int, default=7)
    parser.add_argument("--memory", default="8G")
    parser.add_argument("--fit-depth", type=int, default=2)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--orders", default="cad,shuffled")
    parser.add_argument("--keep", type=Path, help="a folder for the bodies, kept for the next run")
    args = parser.parse_args()
    budget = parse_size(args.memory)
    with tempfile.TemporaryDirectory(prefix="bench-chunked-") as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        rows = []
        for order in args.orders.split(","):
            krin = body_file(folder, args.triangles, order)
            big = road(krin, Path(scratch) / f"big_{order}", args.depth, args.memory)
            print(f"{order}, depth {args.depth}, --memory {args.memory}: {big[3]} nodes in {big[2]} stretches, "
                  f"{big[0]:.1f} s, peak RSS {size_text(big[1])} = {big[1] / budget:.2f} x the budget", flush=True)
            one = best(args.runs, krin, Path(scratch) / f"one_{order}", args.fit_depth)
            split = best(args.runs, krin, Path(scratch) / f"split_{order}", args.fit_depth, one[1] // 3)
            print(f"{order}, depth {args.fit_depth}: single pass {one[0]:.1f} s (peak {size_text(one[1])}); "
                  f"{split[2]} stretches with --memory {size_text(one[1] // 3)} {split[0]:.1f} s "
                  f"(peak {size_text(split[1])})", flush=True)
            rows.append((order, big, one, split))
    print()
    print("| order | depth, --memory | nodes | stretches | wall | peak RSS / budget | "
          "depth (fits) | single pass | stretches | in stretches | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for order, big, one, split in rows:
        print(f"| {order} | {args.depth}, {args.memory} | {big[3] / 1e6:.1f} M | {big[2]} | {big[0]:.0f} s | "
              f"{size_text(big[1])}: {big[1] / budget:.2f} | {args.fit_depth} | {one[0]:.1f} s | {split[2]} | "
              f"{split[0]:.1f} s | {split[0] / one[0]:.2f} |")
    worst_peak = max(big[1] for _, big, _, _ in rows) / budget
    worst_time = max(split[0] / one[0] for _, _, one, split in rows)
    print(f"\nworse order: peak RSS {worst_peak:.2f} x the budget (target <= {TARGET_PEAK}), "
          f"stretches {worst_time:.2f} x the single pass (target <= {TARGET_TIME})")


if __name__ == "__main__":
    main()
