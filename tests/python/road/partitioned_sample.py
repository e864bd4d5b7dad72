"""Run under mpirun: every rank builds the nodes of its blocks of the sample body
and writes them, with its blocks and affected mask, to OUT/rank{r}.npz.

    mpirun -n P python partitioned_sample.py DEPTH OUT
"""
import sys
from pathlib import Path

import numpy as np
from mpi4py import MPI

from orvex.partition import ForestBlocks, partition_over
from orvex.road import Kernel, NodeSizes, relate
from orvex.road.ranks import rank_share, share_nodes

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from support import (DELTA_DIRAC_SIZE, MAX_AREA_LVL0, MIN_AREA_LVL0,  # noqa: E402
                     NORMAL_FACTOR, sample_forest)

comm = MPI.COMM_WORLD
depth, out = int(sys.argv[1]), Path(sys.argv[2])
body, triangles = sample_forest(depth)
blocks = ForestBlocks.of(body.forest)
cut = partition_over(comm, body.forest, blocks, body.vertices, triangles, MIN_AREA_LVL0,
                     MAX_AREA_LVL0)
share = rank_share(body.forest, blocks, cut, comm.rank, body.vertices, triangles)
nodes = share_nodes(body.forest, share, body.vertices, NodeSizes(MAX_AREA_LVL0, MIN_AREA_LVL0))
affected = relate(nodes, body.forest, Kernel(DELTA_DIRAC_SIZE, NORMAL_FACTOR))
np.savez(out / f"rank{comm.rank}.npz", nodes=nodes.nodes, own=share.blocks,
         block_idx=nodes.nodes_block_idx, affected=affected)
