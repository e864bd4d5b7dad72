"""One run of the road's node stage on every MPI rank; rank 0 prints one JSON line
with every rank's figures. Started by bench_partitioned.py:

    mpirun -n P python partitioned_ranks.py MESH.npz DEPTH

The forest is the one `orvex-nodes` makes by default (4 root blocks along the
longest side, 8 cells each, refined with the kernel's margin). With one rank it runs
the road of one process (every block running); with more, each rank builds the
nodes of its own blocks. The node stage starts after a
barrier, once every rank has the mesh and the forest, and takes in the
partition, the nodes, the relations and the affected-blocks mask; the forest's
refinement, which every rank repeats, is timed apart.
"""
import json
import resource
import sys
import time

import numpy as np
from mpi4py import MPI

from orvex.partition import ForestBlocks, partition_over
from orvex.road import Kernel, NodeSizes, build_nodes, refine, relate, size_forest
from orvex.road.ranks import rank_share, share_nodes

SIZES, KERNEL = NodeSizes(), Kernel()


def whole_body(comm, forest, vertices, triangles):
    nodes = build_nodes(forest, vertices, triangles, SIZES)
    relate(nodes, forest, KERNEL)
    return len(nodes.nodes), len(triangles), 0.0


def own_share(comm, forest, vertices, triangles):
    start = time.perf_counter()
    blocks = ForestBlocks.of(forest)
    cut = partition_over(comm, forest, blocks, vertices, triangles, SIZES.min_area,
                         SIZES.max_area)
    partition_seconds = time.perf_counter() - start
    share = rank_share(forest, blocks, cut, comm.rank, vertices, triangles)
    nodes = share_nodes(forest, share, vertices, SIZES)
    relate(nodes, forest, KERNEL)
    return len(nodes.nodes), len(share.triangles), partition_seconds


def main():
    comm = MPI.COMM_WORLD
    mesh = np.load(sys.argv[1])
    depth = int(sys.argv[2])
    frame = size_forest(mesh["vertices"], depth=depth)
    forest = frame.make_forest()
    vertices = frame.to_forest_units(mesh["vertices"])
    triangles = mesh["triangles"]
    start = time.perf_counter()
    refine(forest, vertices, triangles, depth, KERNEL.half_width)
    forest_seconds = time.perf_counter() - start
    comm.Barrier()
    start = time.perf_counter()
    n_nodes, n_triangles, partition_seconds = (whole_body if comm.size == 1 else own_share)(
        comm, forest, vertices, triangles)
    seconds = time.perf_counter() - start
    comm.Barrier()
    wall = time.perf_counter() - start
    figures = comm.gather({"nodes": n_nodes, "triangles": n_triangles, "seconds": seconds,
                           "partition_seconds": partition_seconds, "forest_seconds": forest_seconds,
                           "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024},
                          root=0)
    if comm.rank == 0:
        print(json.dumps({"ranks": comm.size, "wall": wall, "blocks": forest.n_blocks,
                          "per_rank": figures}))


if __name__ == "__main__":
    main()
