"""One run of the road's node stage on every MPI rank; rank 0 prints one JSON line
with every rank's figures. Started by bench_partitioned.py:

    mpirun -n P python partitioned_ranks.py MESH.npz DEPTH

With one rank it runs the road of one process (every block running); with more,
each rank builds the nodes of its own blocks. The node stage starts after a
barrier, once every rank has the mesh and the forest, and takes in the
partition, the nodes, the relations and the affected-blocks mask.
"""
import json
import resource
import sys
import time
from pathlib import Path

import numpy as np
from mpi4py import MPI

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from demo_forest import forest_around, refine_near_surface  # noqa: E402

from orvex._zorvex.bodynodes import BodyIBMNodes  # noqa: E402
from orvex.partition import ForestBlocks, partition_over  # noqa: E402
from orvex.rank_nodes import rank_nodes  # noqa: E402

MIN_AREA_LVL0, MAX_AREA_LVL0 = 0.0, 1.0
NORMAL_FACTOR, DELTA_DIRAC_SIZE = 0.0, 1.5


def whole_body(body, triangles):
    forest = body.forest
    nodes = BodyIBMNodes.from_geometry(body.vertices, triangles, forest, MIN_AREA_LVL0,
                                       MAX_AREA_LVL0, (0.0, 0.0, 0.0), body.extent)
    nodes.add_nodes_per_block_relations(forest)
    nodes.add_nodes_per_lvl()
    nodes.get_affected_blocks_arr(forest, NORMAL_FACTOR, DELTA_DIRAC_SIZE)
    return len(nodes.nodes), len(triangles)


def own_share(comm, body, triangles):
    forest = body.forest
    blocks = ForestBlocks.of(forest)
    cut = partition_over(comm, forest, blocks, body.vertices, triangles, MIN_AREA_LVL0,
                         MAX_AREA_LVL0)
    mine = rank_nodes(forest, blocks, cut, comm.rank, body.vertices, triangles,
                      MIN_AREA_LVL0, MAX_AREA_LVL0, NORMAL_FACTOR, DELTA_DIRAC_SIZE)
    return len(mine.nodes.nodes), mine.n_triangles


def main():
    comm = MPI.COMM_WORLD
    mesh = np.load(sys.argv[1])
    body = forest_around(mesh["vertices"])
    refine_near_surface(body, mesh["triangles"], int(sys.argv[2]))
    comm.Barrier()
    start = time.perf_counter()
    n_nodes, n_triangles = (whole_body if comm.size == 1 else
                            lambda b, t: own_share(comm, b, t))(body, mesh["triangles"])
    seconds = time.perf_counter() - start
    comm.Barrier()
    wall = time.perf_counter() - start
    figures = comm.gather({"nodes": n_nodes, "triangles": n_triangles, "seconds": seconds,
                           "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024},
                          root=0)
    if comm.rank == 0:
        print(json.dumps({"ranks": comm.size, "wall": wall, "blocks": body.forest.n_blocks,
                          "per_rank": figures}))


if __name__ == "__main__":
    main()
