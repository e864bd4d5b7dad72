"""The road's outputs and summary against the write floor, on the torus.

    .venv/bin/python bench/road/bench_outputs.py [--depths 5,6] [--quads 1024] [--repeats 3]

Builds the nodes of the torus of 2 x quads x quads/2 triangles (quads = 1024:
1,048,576; examples/sample_body.py) at each depth through the functions of
orvex.road, then writes nodes.vtp, nodes.npz, blocks.vtu and blocks.obj each
`repeats` times and makes the summary as often. For each it prints the first
run's wall time (what the command meets, once), the best wall time with the
bytes written per second, the minor page faults and the system time of that
run. The write floor, measured in the same run and between the
writers' runs, writes each file's number of bytes from a buffer already touched
into a new file in the same folder, closed the same way (no sync), best of the
same number of runs. Other work on the machine slows both sides alike.
"""
import argparse
import resource
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "examples"))
from sample_body import torus  # noqa: E402

from krin import KrinGeometry  # noqa: E402
from orvex.forest_geometry import ForestBlocks  # noqa: E402
from orvex.road import (  # noqa: E402
    build_nodes,
    node_surfaces,
    outputs,
    refine,
    relate,
    size_forest,
    summary,
    triangle_surfaces,
)
from orvex.road.chunks import threads  # noqa: E402
from orvex.road.stages import Kernel  # noqa: E402

FLOOR_BUFFER = 8 << 20


def measured(work):
    """(seconds, minor faults, system seconds) of work()."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    work()
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return seconds, after.ru_minflt - before.ru_minflt, after.ru_stime - before.ru_stime


def best(runs):
    return min(runs, key=lambda r: r[0])


def write_floor(path: Path, size: int, buffer: memoryview) -> None:
    """`size` bytes from `buffer` (touched) into a new file at `path`."""
    with open(path, "wb", buffering=0) as out:
        left = size
        while left:
            left -= out.write(buffer[:min(left, len(buffer))])


def geometry_of(quads: int) -> KrinGeometry:
    corners = torus((0.0, 0.0, 0.0), 230.0, 110.0, quads, quads // 2).reshape(-1, 3)
    vertices, triangles = np.unique(corners, axis=0, return_inverse=True)
    triangles = triangles.reshape(-1, 3).astype(np.uint32)
    return KrinGeometry(vertices.astype(np.float32), triangles, {"torus": np.arange(len(triangles), dtype=np.uint32)})


def measure(geometry: KrinGeometry, depth: int, folder: Path, repeats: int) -> list[tuple]:
    frame = size_forest(geometry.vertices, depth=depth)
    forest = frame.make_forest()
    vertices = frame.to_forest_units(geometry.vertices)
    refine(forest, vertices, geometry.triangles, depth, Kernel().half_width)
    nodes = build_nodes(forest, vertices, geometry.triangles)
    surface = node_surfaces(forest, vertices, geometry.triangles, triangle_surfaces(geometry))
    affected = relate(nodes, forest)
    blocks = ForestBlocks.of(forest)
    running = np.asarray(forest.runned_flags, np.uint8)
    writers = {
        "nodes.vtp": lambda p: outputs.write_nodes_vtp(p, forest, nodes.nodes_per_lvl, surface),
        "nodes.npz": lambda p: outputs.write_nodes_npz(p, forest, nodes.nodes, nodes.nodes_block_idx, surface),
        "blocks.vtu": lambda p: outputs.write_blocks_vtu(p, forest, blocks, running, affected),
        "blocks.obj": lambda p: outputs.write_blocks_obj(p, forest),
    }
    buffer = memoryview(np.ones(FLOOR_BUFFER, np.uint8))
    rows = []
    for name, write in writers.items():
        path, floor_path = folder / name, folder / f"floor.{name}"
        runs, floors = [], []
        for _ in range(repeats):
            path.unlink(missing_ok=True)
            runs.append(measured(lambda write=write, path=path: write(path)))
            size = path.stat().st_size
            floor_path.unlink(missing_ok=True)
            floors.append(measured(lambda path=floor_path, size=size: write_floor(path, size, buffer)))
        floor_path.unlink()
        rows.append((name, size, runs[0][0], best(runs), best(floors)))
    runs = [measured(lambda: summary(forest, vertices, geometry.triangles, nodes.nodes_per_lvl, blocks, affected))
            for _ in range(repeats)]
    rows.append(("summary", 0, runs[0][0], best(runs), None))
    print(f"\ntorus {len(geometry.triangles)} triangles, depth {depth}: {len(nodes.nodes)} nodes, "
          f"{forest.n_blocks} blocks; writers' threads {threads()}")
    return rows


def report(rows: list[tuple]) -> None:
    print(f"{'output':<11} {'MB':>7} {'first s':>7} {'s':>7} {'MB/s':>7} {'faults':>8} {'sys s':>6} | "
          f"{'floor s':>7} {'MB/s':>7} {'faults':>7} {'sys s':>6} | {'/ floor':>7}")
    total = [0.0, 0.0]
    for name, size, first, (s, faults, sys_s), floor in rows:
        mb = size / 1e6
        line = f"{name:<11} {mb:7.1f} {first:7.3f} {s:7.3f} {mb / s:7.0f} {faults:8d} {sys_s:6.2f} |"
        if floor is not None:
            fs, ff, fsys = floor
            line += f" {fs:7.3f} {mb / fs:7.0f} {ff:7d} {fsys:6.2f} | {s / fs:6.2f}x"
            total[0] += s
            total[1] += fs
        else:
            line = f"{name:<11} {'':>7} {first:7.3f} {s:7.3f} {'':>7} {faults:8d} {sys_s:6.2f} |"
        print(line)
    print(f"files together: {total[0]:.3f} s against a floor of {total[1]:.3f} s ({total[0] / total[1]:.2f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", default="5,6", help="comma-separated depths")
    parser.add_argument("--quads", type=int, default=1024, help="quads around the torus")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each writer; the best counts")
    parser.add_argument("--folder", type=Path, default=None, help="where to write (default: a temporary folder)")
    args = parser.parse_args()
    geometry = geometry_of(args.quads)
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        for depth in map(int, args.depths.split(",")):
            report(measure(geometry, depth, Path(folder), args.repeats))


if __name__ == "__main__":
    main()
