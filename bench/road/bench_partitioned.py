"""The road's node stage partitioned over MPI ranks, against one process, in one run.

    .venv/bin/python bench/road/bench_partitioned.py [--quads 1024] [--depth 6] [--ranks 1,2,4,8]

A torus of 2 x quads x quads/2 triangles (quads = 1024: 1,048,576) on a forest
refined to --depth along its surface. For each rank count P, `mpirun -n P` runs
partitioned_ranks.py: one process is the road as it is, several build the nodes
of their own blocks. Prints per P the node stage's wall time, the slowest and the
fastest rank, the partition's share of it, the forest's refinement (which every
rank repeats, outside the node stage), the peak RSS of the largest rank, the nodes
and triangles per rank, and the parallel efficiency T1 / (P x TP) with TP the wall
time of P ranks.
Figures taken on a machine that other work loads are pessimistic for P > 1.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "examples"))
from sample_body import torus  # noqa: E402

TARGET_EFFICIENCY = 0.7  # at 4 ranks


def write_torus(path, quads):
    corners = torus((0.0, 0.0, 0.0), 230.0, 110.0, quads, quads // 2)
    vertices = corners.reshape(-1, 3)
    triangles = np.arange(len(vertices), dtype=np.uint32).reshape(-1, 3)
    np.savez(path, vertices=vertices, triangles=triangles)
    return len(triangles)


def run_ranks(n_ranks, mesh, depth):
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    # One BLAS thread per rank: idle workers would spin beside the ranks.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([shutil.which("mpirun"), *root, "--oversubscribe", "-n", str(n_ranks),
                           sys.executable, str(HERE / "partitioned_ranks.py"), str(mesh),
                           str(depth)], capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        sys.exit(f"mpirun -n {n_ranks} failed:\n{done.stdout}{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quads", type=int, default=1024, help="quads around the torus")
    parser.add_argument("--depth", type=int, default=6, help="refinement level at the surface")
    parser.add_argument("--ranks", default="1,2,4,8", help="rank counts, the first one 1")
    args = parser.parse_args()
    counts = [int(n) for n in args.ranks.split(",")]
    if counts[0] != 1:
        parser.error("--ranks must start with 1: it is the reference")
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        mesh = Path(tmp) / "torus.npz"
        n_triangles = write_torus(mesh, args.quads)
        runs = [run_ranks(n, mesh, args.depth) for n in counts]

    print(f"torus of {n_triangles} triangles, depth {args.depth}, {runs[0]['blocks']} blocks, "
          f"{runs[0]['per_rank'][0]['nodes']} nodes; {os.cpu_count()} cores, load average "
          f"{load:.1f} at the start (other work makes P > 1 look worse)")
    print(f"{'ranks':>5} {'wall s':>8} {'slowest':>8} {'fastest':>8} {'partition':>9} "
          f"{'forest':>7} {'peak RSS/rank MB':>17} {'nodes/rank min-max':>21} "
          f"{'triangles/rank max':>19} {'efficiency':>10}")
    t1 = runs[0]["wall"]
    for run in runs:
        ranks = run["per_rank"]
        seconds = [r["seconds"] for r in ranks]
        nodes = [r["nodes"] for r in ranks]
        p = run["ranks"]
        print(f"{p:>5} {run['wall']:>8.2f} {max(seconds):>8.2f} {min(seconds):>8.2f} "
              f"{max(r['partition_seconds'] for r in ranks):>9.2f} "
              f"{max(r['forest_seconds'] for r in ranks):>7.2f} "
              f"{max(r['peak_rss_mb'] for r in ranks):>17.0f} "
              f"{f'{min(nodes)}-{max(nodes)}':>21} {max(r['triangles'] for r in ranks):>19} "
              f"{t1 / (p * run['wall']):>10.2f}")
    at_four = [run for run in runs if run["ranks"] == 4]
    if at_four:
        efficiency = t1 / (4 * at_four[0]["wall"])
        print(f"efficiency at 4 ranks {efficiency:.2f} (target >= {TARGET_EFFICIENCY})")


if __name__ == "__main__":
    main()
