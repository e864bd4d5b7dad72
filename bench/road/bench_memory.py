"""The road's memory against the estimates it refuses runs by.

    .venv/bin/python bench/road/bench_memory.py

Runs `orvex-nodes` on the sample body in runs whose memory goes to blocks (large
node areas, deep refinement) or to nodes (small node areas), each in a process
of its own, and prints per run the blocks and nodes made against the estimates,
and the peak RSS. From pairs of runs that differ in blocks alone or in nodes alone
it prints the bytes per block and per node against the constants of
orvex.road.memory. Each figure is the best of two runs.
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from krin import KrinGeometry
from orvex.road import memory, size_forest
from orvex.road.summary import areas_and_centroids

ROOT = Path(__file__).resolve().parents[2]
PROGRAM = str(Path(sys.executable).parent / "orvex-nodes")

# (name, depth, node area): pairs differ in blocks alone or in nodes alone.
RUNS = [("blocks, depth 7", 7, 1e30), ("blocks, depth 8", 8, 1e30),
        ("nodes, area 1", 2, 1.0), ("nodes, area 1/64", 2, 1 / 64)]


def run(body: Path, out: Path, depth: int, node_area: float) -> tuple[int, int, int]:
    """(blocks, nodes, peak RSS bytes) of one run."""
    with open(out / "stdout", "w+") as stdout:
        child = subprocess.Popen([PROGRAM, str(body), "--out", str(out), "--depth", str(depth), "--node-area",
                                  str(node_area), "--no-progress"], stdout=stdout, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"orvex-nodes failed at depth {depth}, node area {node_area}")
        stdout.seek(0)
        text = stdout.read()
    blocks = int(re.search(r"(\d+) blocks, max level", text).group(1))
    nodes = int(re.search(r"^4 nodes +(\d+) nodes", text, re.M).group(1))
    return blocks, nodes, usage.ru_maxrss * 1024


def main():
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        subprocess.run([sys.executable, str(ROOT / "examples" / "sample_body.py"), str(folder / "stl")],
                       check=True, capture_output=True)
        subprocess.run([PROGRAM, str(folder / "stl"), "--out", str(folder / "body"), "--depth", "0",
                        "--no-pictures", "--no-progress"], check=True, capture_output=True)
        body = folder / "body" / "body.krin"
        geometry = KrinGeometry.from_file(body)
        figures = {}
        print(f"{'run':<18} {'blocks':>9} {'estimate':>9} {'nodes':>9} {'estimate':>9} {'peak RSS MB':>11}")
        for name, depth, node_area in RUNS:
            frame = size_forest(geometry.vertices, depth=depth)
            areas = areas_and_centroids(frame.to_forest_units(geometry.vertices), geometry.triangles)[0]
            blocks_estimate = memory.expected_blocks(float(areas.sum()), frame.root_counts, frame.block_size,
                                                     depth, 1.5)
            nodes_estimate = memory.expected_nodes(areas, depth + 1, 0.0, node_area)
            results = []
            for _ in range(2):
                out = folder / "out"
                out.mkdir(exist_ok=True)
                results.append(run(body, out, depth, node_area))
            blocks, nodes, _ = results[0]
            peak = min(r[2] for r in results)
            figures[name] = (blocks, nodes, peak)
            print(f"{name:<18} {blocks:>9} {blocks_estimate:>9} {nodes:>9} {nodes_estimate:>9} {peak / 1e6:>11.0f}")
        for what, (a, b), index, constant in (
                ("block", ("blocks, depth 7", "blocks, depth 8"), 0,
                 memory.BLOCK_BYTES_FOREST + memory.BLOCK_BYTES_AFTER),
                ("node", ("nodes, area 1", "nodes, area 1/64"), 1, memory.NODE_BYTES)):
            # Both runs of a pair also differ a little in the other count: charge it at its constant.
            other = 1 - index
            other_bytes = (memory.NODE_BYTES if other else memory.BLOCK_BYTES_FOREST + memory.BLOCK_BYTES_AFTER)
            extra = figures[b][2] - figures[a][2] - (figures[b][other] - figures[a][other]) * other_bytes
            measured = extra / (figures[b][index] - figures[a][index])
            print(f"bytes per {what}: {measured:.0f} measured, {constant} in orvex.road.memory "
                  f"(ratio {measured / constant:.2f})")


if __name__ == "__main__":
    main()
