"""The road up to its relations over MPI ranks, against one process, in one run.

    .venv/bin/python bench/road/bench_partitioned.py [--body torus|vehicle] [--quads 1024]
        [--triangles 10000000] [--depth 6] [--ranks 1,2,4,8]

Bodies, written as binary STL and converted by krinconv: the torus of 2 x quads x
quads/2 triangles (quads = 1024: 1,048,576), or the sample vehicle of about
--triangles triangles (bench/road/vehicle_body.py), in the order a CAD tool writes
them and shuffled (each part's triangles in a random order), one table each. The forest
is refined to --depth along the surface. For each rank count P,
`mpirun -n P` runs partitioned_ranks.py: one process is the road as it is, several
read their share and build the nodes of their own blocks. Everything a rank does is
counted, reading and refinement included. Prints per P the wall time, each stage's
time on the slowest rank, the peak RSS of the largest rank against 1.2 x (the
single process's peak less the interpreter) / P plus the interpreter, the nodes and
triangles per rank, and the efficiency T1 / (P x TP), TP the wall time of P ranks.
Figures taken on a machine that other work loads are pessimistic for P > 1.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "examples"))
from sample_body import torus, write_stl  # noqa: E402
from vehicle_body import write_vehicle  # noqa: E402

TARGET_EFFICIENCY = {4: 0.8, 8: 0.7}
TARGET_MEMORY = 1.2     # peak RSS per rank over (one process's, less the interpreter) / P
TARGET_TRIANGLES = 1.25  # triangles given to the busiest rank over the body's / P, at 8 ranks
STAGES = ("read", "forest", "partition", "nodes", "relations")


def write_body(kind, folder, quads, triangles, shuffle):
    folder.mkdir(parents=True)
    if kind == "torus":
        corners = torus((0.0, 0.0, 0.0), 230.0, 110.0, quads, quads // 2)
        write_stl(folder / "torus.stl", corners if shuffle is None else shuffle.permutation(corners))
        return len(corners)
    return write_vehicle(folder, triangles, shuffle)


def convert(folder, krin):
    krinconv = Path(sysconfig.get_path("scripts")) / "krinconv"
    subprocess.run([str(krinconv), "-d", str(folder), "-o", str(krin)], check=True,
                   capture_output=True)


def run_ranks(n_ranks, krin, depth):
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    # One BLAS thread per rank, and ranks that wait for another yield the core:
    # idle workers and polling waits would spin beside the busy ranks.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               OMPI_MCA_mpi_yield_when_idle="1")
    done = subprocess.run([shutil.which("mpirun"), *root, "--oversubscribe", "-n", str(n_ranks),
                           sys.executable, str(HERE / "partitioned_ranks.py"), str(krin),
                           str(depth)], capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        sys.exit(f"mpirun -n {n_ranks} failed:\n{done.stdout}{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--body", choices=("torus", "vehicle"), default="torus")
    parser.add_argument("--quads", type=int, default=1024, help="quads around the torus")
    parser.add_argument("--triangles", type=int, default=10_000_000,
                        help="about how many triangles the vehicle has")
    parser.add_argument("--depth", type=int, default=6, help="refinement level at the surface")
    parser.add_argument("--ranks", default="1,2,4,8", help="rank counts, the first one 1")
    args = parser.parse_args()
    counts = [int(n) for n in args.ranks.split(",")]
    if counts[0] != 1:
        parser.error("--ranks must start with 1: it is the reference")
    for order in ("as written", "shuffled"):
        shuffle = None if order == "as written" else np.random.default_rng(7)
        measure(args, counts, order, shuffle)
        print()


def measure(args, counts, order, shuffle):
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        n_triangles = write_body(args.body, Path(tmp) / "stl", args.quads, args.triangles, shuffle)
        krin = Path(tmp) / "body.krin"
        convert(Path(tmp) / "stl", krin)
        shutil.rmtree(Path(tmp) / "stl")
        runs = [run_ranks(n, krin, args.depth) for n in counts]

    one = runs[0]["per_rank"][0]
    print(f"{args.body} of {n_triangles} triangles {order}, depth {args.depth}, {runs[0]['blocks']} blocks, "
          f"{one['nodes']} nodes; {os.cpu_count()} cores, load average {load:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end (other work makes P > 1 look worse)")
    print(f"{'ranks':>5} {'wall s':>7} " + " ".join(f"{s:>9}" for s in STAGES)
          + f" {'peak RSS/rank MB':>16} {'bound MB':>8} {'nodes/rank min-max':>21}"
          f" {'triangles max/(N/P)':>19} {'efficiency':>10}")
    t1, base = runs[0]["wall"], max(one["baseline_mb"], 0.0)
    verdicts = []
    for run in runs:
        ranks, p = run["per_rank"], run["ranks"]
        nodes = [r["nodes"] for r in ranks]
        triangles = [r["triangles"] for r in ranks]
        peak = max(r["peak_rss_mb"] for r in ranks)
        bound = TARGET_MEMORY * (one["peak_rss_mb"] - base) / p + base
        spread = max(triangles) / (n_triangles / p)
        efficiency = t1 / (p * run["wall"])
        slowest = {s: max(r["stages"].get(s, 0.0) for r in ranks) for s in STAGES}
        print(f"{p:>5} {run['wall']:>7.2f} " + " ".join(f"{slowest[s]:>9.2f}" for s in STAGES)
              + f" {peak:>16.0f} {bound:>8.0f} {f'{min(nodes)}-{max(nodes)}':>21}"
              f" {spread:>19.2f} {efficiency:>10.2f}")
        if p in TARGET_EFFICIENCY:
            verdicts.append(f"efficiency at {p} ranks {efficiency:.2f} (target >= {TARGET_EFFICIENCY[p]})")
        if p > 1:
            verdicts.append(f"peak RSS per rank at {p} ranks {peak:.0f} MB (target <= {bound:.0f} MB)")
        if p == 8:
            verdicts.append(f"busiest rank's triangles at 8 ranks {spread:.2f}x the body's / 8 "
                            f"(target <= {TARGET_TRIANGLES})")
    print(f"interpreter and libraries: {base:.0f} MB per rank before any data")
    print("\n".join(verdicts))


if __name__ == "__main__":
    main()
