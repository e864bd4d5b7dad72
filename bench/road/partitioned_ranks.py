"""One run of the road up to its relations on every MPI rank; rank 0 prints one
JSON line with every rank's figures. Started by bench_partitioned.py:

    mpirun -n P python partitioned_ranks.py BODY.krin DEPTH

It runs what `orvex-nodes` runs, outputs left out, with the forest the command
makes by default (4 root blocks along the longest side, 8 cells each, refined with
the kernel's margin). With one rank: the road of one process, reading the whole
body. With more: rank 0 reads the body and refines the forest, which the others
receive; every rank estimates its slice of the triangles for the partition, then
reads the triangles a chunk at a time for its share and builds and relates the
nodes of its own blocks. The clock starts after a barrier once the interpreter
and the libraries are loaded and stops after a barrier once every rank is done:
reading and refinement are counted. Each stage is timed on each rank.
"""
import json
import resource
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np
from mpi4py import MPI

from orvex.partition import ForestBlocks, estimate_nodes, partition_of_estimates
from orvex.road import Kernel, NodeSizes, build_nodes, refine, relate, size_forest
from orvex.road.body import Body, read_body
from orvex.road.partitioned import agreed, read_share, shared_forest, triangle_chunks, triangle_slice
from orvex.road.ranks import rank_share, share_nodes
from orvex.road.surfaces import TriangleEdits

SIZES, KERNEL = NodeSizes(), Kernel()
# The surface checks are left out on both sides: every triangle as read.
AS_READ = TriangleEdits(np.zeros(0, np.int64), np.zeros((0, 2), np.int64))


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


class Clock:
    def __init__(self):
        self.seconds = {}

    @contextmanager
    def stage(self, name):
        start = time.perf_counter()
        yield
        self.seconds[name] = time.perf_counter() - start


def sized(vertices, depth):
    frame = size_forest(vertices, depth=depth)
    return frame.make_forest(), frame.to_forest_units(vertices)


def one_process(comm, path, depth, clock):
    with clock.stage("read"):
        geometry = read_body(path)
    with clock.stage("forest"):
        forest, vertices = sized(geometry.vertices, depth)
        refine(forest, vertices, geometry.triangles, depth, KERNEL.half_width)
    with clock.stage("nodes"):
        nodes = build_nodes(forest, vertices, geometry.triangles, SIZES)
    with clock.stage("relations"):
        relate(nodes, forest, KERNEL)
    return forest, len(nodes.nodes), len(geometry.triangles)


def own_share(comm, path, depth, clock):
    with clock.stage("read"):
        geometry, ranges = agreed(comm, lambda: read_share(Body(path), comm.rank))
    with clock.stage("forest"):
        forest, vertices = sized(ranges.vertices, depth)
        if geometry is not None:
            refine(forest, vertices, geometry.triangles, depth, KERNEL.half_width)
        forest, _, edits, _ = shared_forest(comm, forest, None, AS_READ, None)
    with clock.stage("partition"):
        blocks = ForestBlocks.of(forest)
        cut = partition_of_estimates(comm, blocks, estimate_nodes(
            forest, blocks, vertices, triangle_slice(comm, ranges, edits), SIZES.min_area, SIZES.max_area))
    with clock.stage("nodes"):
        share = rank_share(forest, blocks, cut, comm.rank, vertices, triangle_chunks(ranges, edits))
        nodes = share_nodes(forest, share, vertices, SIZES)
    with clock.stage("relations"):
        relate(nodes, forest, KERNEL)
    return forest, len(nodes.nodes), len(share.triangles)


def main():
    comm = MPI.COMM_WORLD
    path, depth = Path(sys.argv[1]), int(sys.argv[2])
    baseline = peak_rss_mb()
    clock = Clock()
    comm.Barrier()
    start = time.perf_counter()
    forest, n_nodes, n_triangles = (one_process if comm.size == 1 else own_share)(
        comm, path, depth, clock)
    seconds = time.perf_counter() - start
    comm.Barrier()
    wall = time.perf_counter() - start
    figures = comm.gather({"nodes": n_nodes, "triangles": n_triangles, "seconds": seconds,
                           "stages": clock.seconds, "baseline_mb": baseline,
                           "peak_rss_mb": peak_rss_mb()}, root=0)
    if comm.rank == 0:
        print(json.dumps({"ranks": comm.size, "wall": wall, "blocks": forest.n_blocks,
                          "per_rank": figures}))


if __name__ == "__main__":
    main()
