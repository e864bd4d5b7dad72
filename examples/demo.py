#!/usr/bin/env python3
"""The road of one body: STL parts -> krinconv -> .krin -> forest -> immersed-boundary nodes.

Leaves in the output folder: the STL parts (for the sample body), body.krin,
blocks.obj (block outlines), nodes.vtp (nodes with normal, area and level, for
ParaView) and nodes_front/side/top.png; prints a summary table.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import sysconfig
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np

from demo_forest import forest_around, refine_near_surface
from demo_output import draw_views, table, write_vtp
from krin import KrinGeometry
from orvex._zorvex.bodynodes import BodyIBMNodes

HERE = Path(__file__).resolve().parent
MAX_DEPTH = 6  # beyond this the node count of a whole body runs into the tens of millions

# Node and kernel sizes in forest units, i.e. level-0 lattice units.
MAX_AREA_LVL0 = 1.0       # one lattice cell per node at level 0
MIN_AREA_LVL0 = 0.0       # keep small triangles whole instead of dropping them
DELTA_DIRAC_SIZE = 1.5    # half-width of a three-point kernel
NORMAL_FACTOR = 0.0


class DemoError(Exception):
    """A stage cannot go on; the message says why."""


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", type=Path, metavar="DIR",
                        help="folder of binary STL files, one surface each "
                             "(default: the sample body, written to OUT/stl)")
    parser.add_argument("--depth", type=int, default=3,
                        help=f"refinement level near the surface, 0 to {MAX_DEPTH} (default: 3)")
    parser.add_argument("--out", type=Path, default=Path("out/demo"), metavar="OUT",
                        help="output folder (default: out/demo)")
    args = parser.parse_args(argv)
    if not 0 <= args.depth <= MAX_DEPTH:
        parser.error(f"--depth must be between 0 and {MAX_DEPTH}, got {args.depth}")
    if args.input is not None and not args.input.is_dir():
        parser.error(f"--input {args.input} is not a folder")
    return args


@contextmanager
def stage(title: str):
    """Times a stage and prints one progress line when it ends."""
    start = time.perf_counter()
    result = {"what": ""}
    yield result
    print(f"{title:<22} {result['what']} ({time.perf_counter() - start:.2f} s)", flush=True)


def run(command: list[str]) -> None:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise DemoError(f"{' '.join(command)} ended with status {done.returncode}:\n"
                        f"{done.stdout}{done.stderr}")


def krinconv_program() -> str:
    installed = Path(sysconfig.get_path("scripts")) / "krinconv"
    if installed.exists():
        return str(installed)
    found = shutil.which("krinconv")
    if found is None:
        raise DemoError("krinconv is not installed: run `make demo` or `pip install .` first")
    return found


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    out = args.out
    out.mkdir(parents=True, exist_ok=True)

    with stage("1 body parts") as s:
        stl_dir = args.input
        if stl_dir is None:
            stl_dir = out / "stl"
            run([sys.executable, str(HERE / "sample_body.py"), str(stl_dir)])
        parts = sorted(stl_dir.glob("*.stl"))
        if not parts:
            raise DemoError(f"{stl_dir} holds no .stl file")
        s["what"] = f"{len(parts)} STL files in {stl_dir}"

    krin_path = out / "body.krin"
    with stage("2 krinconv") as s:
        run([krinconv_program(), "-d", str(stl_dir), "-o", str(krin_path), "--overwrite"])
        s["what"] = f"{krin_path} ({krin_path.stat().st_size} bytes)"

    with stage("3 read geometry") as s:
        geometry = KrinGeometry.from_file(krin_path)
        if len(geometry.triangles) == 0:
            raise DemoError(f"{krin_path} holds no triangle")
        s["what"] = (f"{len(geometry.vertices)} vertices, {len(geometry.triangles)} triangles, "
                     f"{len(geometry.surfaces)} surfaces")

    with stage("4 forest") as s:
        body = forest_around(geometry.vertices)
        refine_near_surface(body, geometry.triangles, args.depth)
        forest = body.forest
        s["what"] = (f"{'x'.join(map(str, body.root_counts))} roots, {forest.n_blocks} blocks, "
                     f"max level {forest.max_lvl}")

    with stage("5 nodes") as s:
        nodes = BodyIBMNodes.from_geometry(
            body.vertices, geometry.triangles, forest, MIN_AREA_LVL0, MAX_AREA_LVL0,
            (0.0, 0.0, 0.0), body.extent)
        s["what"] = f"{len(nodes.nodes)} nodes"

    with stage("6 relations") as s:
        nodes.add_nodes_per_block_relations(forest)
        nodes.add_nodes_per_lvl()
        affected = nodes.get_affected_blocks_arr(forest, NORMAL_FACTOR, DELTA_DIRAC_SIZE)
        s["what"] = (f"{len(nodes.nodes_per_block)} blocks hold nodes, "
                     f"{int(affected.sum())} blocks affected")

    with stage("7 outputs") as s:
        blocks = [forest.block(i) for i in range(forest.n_blocks)]
        (out / "blocks.obj").write_text(forest.to_obj(physical=True))
        positions = body.to_physical(nodes.nodes["pos"])
        levels = nodes.nodes["lvl"].astype(np.int32)
        write_vtp(out / "nodes.vtp", positions, nodes.nodes["normal"],
                  nodes.nodes["area"] * body.scale**2, levels)
        boxes = np.array([_box(b, forest.block_size) for b in blocks])
        pictures = draw_views(out, body.to_physical(boxes), np.array([b.lvl for b in blocks]),
                              positions, levels)
        s["what"] = f"blocks.obj, nodes.vtp, {', '.join(p.name for p in pictures)} in {out}"

    print()
    print(summary(geometry, body, nodes, blocks, affected))
    return 0


def _box(block, block_size: float) -> np.ndarray:
    lo = np.array(block.pos) * block_size
    return np.array([lo, lo + block_size * 0.5**block.lvl])


def summary(geometry, body, nodes, blocks, affected) -> str:
    surfaces = []
    for name in sorted(geometry.surfaces):
        tris = geometry.surfaces[name]
        surfaces.append([name, len(tris), len(np.unique(geometry.triangles[tris]))])
    surfaces.append(["all", len(geometry.triangles), len(geometry.vertices)])

    corners = body.vertices[geometry.triangles].astype(np.float64)
    areas = 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0],
                                          corners[:, 2] - corners[:, 0]), axis=1)
    centroids = corners.mean(axis=1)
    forest, unit_area = body.forest, body.scale**2
    block_levels = np.array([b.lvl for b in blocks])
    leaf = np.array([not b.children for b in blocks])
    levels = []
    for lvl in range(forest.max_lvl + 1):
        at_lvl = nodes.nodes[nodes.nodes["lvl"] == lvl]
        covered = [forest.find_block(tuple(c), lvl) is not None for c in centroids]
        levels.append([
            str(lvl), len(at_lvl), float(at_lvl["area"].sum(dtype=np.float64)) * unit_area,
            float(areas[covered].sum()) * unit_area, int((block_levels == lvl).sum()),
            int((leaf & (block_levels == lvl)).sum()),
            int(affected[block_levels == lvl].sum()),
        ])
    return "\n\n".join([
        table(["surface", "triangles", "vertices"], surfaces),
        table(["level", "nodes", "node area", "mesh area", "blocks", "leaves", "affected"], levels),
        f"Mesh area {float(areas.sum()) * unit_area:.6g}; areas in the body's units squared. "
        f"Mesh area per level: triangles whose centre lies in a block of that level.",
    ])


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (DemoError, OSError) as e:
        print(f"demo: {e}", file=sys.stderr)
        sys.exit(1)
