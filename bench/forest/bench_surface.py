"""Refinement to a surface on the 1,048,576-triangle torus and a 2-million-triangle body.

    .venv/bin/python bench/forest/bench_surface.py [--surface-bench PATH] [--regions-bench PATH]
                                                   [--workdir DIR]

Writes both meshes (examples/sample_body.py: the torus of 1024 x 512 quads and
the closed body of resolution 409) in forest units, in the frame the road
gives them (4 root blocks along the longest side, 8 lattice cells per root
block, margin 1.5 cells), then runs surface_bench on them with the triangles as
written and shuffled, on one thread and on every core (ORVEX_THREADS): ours,
the division floor and p4est at levels 4, 5 and 6, the worse order being the
figure to quote; regions_bench on the torus (per-triangle
levels against one level, a wake box, the interior blocks); and the Python
binding's time for the same calls on the torus.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
from sample_body import body, torus  # noqa: E402

from orvex.road import size_forest  # noqa: E402

MARGIN = 1.5  # lattice cells: the half-width of the road's three-point kernel


def indexed(corners):
    """Shared vertices and index triples of (M, 3, 3) corners that share their corners exactly."""
    vertices, index = np.unique(corners.reshape(-1, 3), axis=0, return_inverse=True)
    return vertices, index.reshape(-1, 3).astype(np.uint32)


def write_mesh(path, corners, shuffled=False):
    """The mesh in forest units with its frame, as surface_bench reads it, its
    triangles in a fixed random order when `shuffled`; returns the forest-unit
    arrays and the frame."""
    vertices, triangles = indexed(corners)
    if shuffled:
        triangles = triangles[np.random.default_rng(7).permutation(len(triangles))]
    frame = size_forest(vertices)
    local = frame.to_forest_units(vertices)
    with open(path, "wb") as out:
        out.write(np.array(frame.root_counts, "<u8").tobytes())
        out.write(np.float32(frame.block_size).tobytes())
        out.write(np.float64(MARGIN).tobytes())
        out.write(np.array([len(local), len(triangles)], "<u8").tobytes())
        out.write(local.astype("<f4").tobytes())
        out.write(triangles.astype("<u4").tobytes())
    return local, triangles, frame


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--surface-bench", default=str(ROOT / "build/bench/bench/forest/surface_bench"),
                        help="the native benchmark (default: the bench build)")
    parser.add_argument("--regions-bench", default=str(ROOT / "build/bench/bench/forest/regions_bench"),
                        help="the native benchmark of levels, boxes and interior blocks (default: the bench build)")
    parser.add_argument("--workdir", help="folder for the mesh files (default: a temporary folder)")
    options = parser.parse_args()
    for path in (options.surface_bench, options.regions_bench):
        if not Path(path).is_file():
            sys.exit(f"{path} is missing: build it with bench/run_all.py")
    work = Path(options.workdir or tempfile.mkdtemp(prefix="surface-bench-"))
    work.mkdir(parents=True, exist_ok=True)

    meshes = {"as written": False, "shuffled": True}
    paths = {order: (work / order.replace(" ", "-") / "torus.mesh", work / order.replace(" ", "-") / "body.mesh")
             for order in meshes}
    torus_corners, body_corners = torus((0.0, 0.0, 0.0), 230.0, 110.0, 1024, 512), body(409)
    for order, shuffled in meshes.items():
        paths[order][0].parent.mkdir(exist_ok=True)
        made = write_mesh(paths[order][0], torus_corners, shuffled)
        write_mesh(paths[order][1], body_corners, shuffled)
        if not shuffled:
            local, triangles, frame = made
    status = 0
    for order in meshes:
        for threads in (1, len(os.sched_getaffinity(0))):
            print(f"\ntriangles {order}, ORVEX_THREADS={threads}:", flush=True)
            status |= subprocess.run([options.surface_bench, *map(str, paths[order])],
                                     env=dict(os.environ, ORVEX_THREADS=str(threads))).returncode
    print(flush=True)
    status |= subprocess.run([options.regions_bench, str(paths["as written"][0])]).returncode

    print("\nthe same calls through the Python binding, torus (one run each):")
    for level in (4, 5, 6):
        forest = frame.make_forest()
        start = time.perf_counter()
        made = forest.refine_to_surface(local, triangles, level, MARGIN)
        refined = time.perf_counter() - start
        start = time.perf_counter()
        per_triangle = frame.make_forest().refine_to_surface(local, triangles, np.full(len(triangles), level, np.int8),
                                                             MARGIN)
        each = time.perf_counter() - start
        start = time.perf_counter()
        inside = forest.interior_blocks(local, triangles)
        interior = time.perf_counter() - start
        assert per_triangle == made
        print(f"  level {level}: refine_to_surface {refined:.3f} s ({made} blocks made), with a level per "
              f"triangle {each:.3f} s, interior_blocks {interior:.3f} s ({int(inside.sum())} blocks inside)")
    sys.exit(status)


if __name__ == "__main__":
    main()
