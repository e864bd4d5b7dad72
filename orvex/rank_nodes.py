"""The nodes of one rank's blocks: what an MPI rank of the flow solver needs.

Every rank holds the same forest and the whole body. It marks only its own blocks
as running and numbers them in curve order, so the organisation of the nodes keeps
exactly the nodes of its blocks, in its own memory order. The node builder is given
a limit box around those blocks and only the triangles that reach one of them: a
triangle's nodes lie on the triangle, so the others could give no node the rank
keeps, and leaving them out confines each rank's work to its share of the surface.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from orvex._zorvex.bodynodes import BodyIBMNodes, nodeIBM_dtype
from orvex._zorvex.octree import PyForest
from orvex.partition import ForestBlocks, Partition


@dataclass
class RankNodes:
    nodes: BodyIBMNodes     # with the relations per block and per level added
    affected: np.ndarray    # uint8 per forest block: reached by a kernel of this rank's nodes
    limit_start: tuple[float, float, float]  # the box given to the node builder
    limit_end: tuple[float, float, float]
    n_triangles: int                          # the triangles given to it


def mark_own_blocks(forest: PyForest, own: np.ndarray) -> None:
    """Only `own` runs; its blocks get memory indices 0, 1, ... in the given order."""
    running = np.zeros(forest.n_blocks, dtype=bool)
    running[own] = True
    for idx, flag in enumerate(running.tolist()):
        forest.set_runned(idx, flag)
    for mem_idx, idx in enumerate(own.tolist()):
        forest.set_mem_idx(idx, mem_idx)


def own_regions(forest: PyForest, blocks: ForestBlocks,
                own: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Lower and upper corners (k, 3), in forest units, of the own blocks whose
    parent is not own: together they cover every own block. Each is grown by half
    the finest block edge, wide beside the node builder's rounding tolerance and
    narrow beside any block."""
    is_own = np.zeros(len(blocks.level), dtype=bool)
    is_own[own] = True
    parent = blocks.parent[own]
    top = own[(parent < 0) | ~is_own[np.maximum(parent, 0)]]
    size = forest.block_size
    margin = size * 0.5 ** (int(blocks.level.max(initial=0)) + 1)
    lo = blocks.corner[top] * size - margin
    hi = (blocks.corner[top] + 0.5 ** blocks.level[top][:, None]) * size + margin
    return lo, hi


def triangles_reaching(vertices: np.ndarray, triangles: np.ndarray, lo: np.ndarray,
                       hi: np.ndarray) -> np.ndarray:
    """The rows of `triangles` whose bounding box meets one of the closed boxes
    from lo[i] to hi[i], in their order."""
    corners = vertices[triangles]
    t_lo, t_hi = corners.min(axis=1), corners.max(axis=1)
    # One pass over all triangles for the boxes' hull, then box by box over the rest.
    near = np.flatnonzero(np.all((t_hi >= lo.min(axis=0, initial=np.inf))
                                 & (t_lo <= hi.max(axis=0, initial=-np.inf)), axis=1))
    meets = np.zeros(len(near), dtype=bool)
    for box_lo, box_hi in zip(lo, hi):
        meets |= np.all((t_hi[near] >= box_lo) & (t_lo[near] <= box_hi), axis=1)
    return np.ascontiguousarray(triangles[near[meets]])


def rank_nodes(forest: PyForest, blocks: ForestBlocks, partition: Partition, rank: int,
               vertices: np.ndarray, triangles: np.ndarray, min_area_lvl0: float,
               max_area_lvl0: float, normal_factor: float,
               delta_dirac_size: float) -> RankNodes:
    """Nodes, relations and affected blocks of the blocks that `rank` owns.

    Leaves the forest with only those blocks running. The union over all ranks
    is the single-process node set, each node made by one rank only.
    """
    own = partition.blocks(rank)
    mark_own_blocks(forest, own)
    lo, hi = own_regions(forest, blocks, own)
    start = tuple(map(float, lo.min(axis=0, initial=np.inf)))
    end = tuple(map(float, hi.max(axis=0, initial=-np.inf)))
    near = triangles_reaching(vertices, triangles, lo, hi)
    nodes = _nodes_in_box(forest, vertices, near, min_area_lvl0, max_area_lvl0, start, end)
    nodes.add_nodes_per_block_relations(forest)
    nodes.add_nodes_per_lvl()
    affected = nodes.get_affected_blocks_arr(forest, normal_factor, delta_dirac_size)
    return RankNodes(nodes, affected, start, end, len(near))


def _nodes_in_box(forest, vertices, triangles, min_area_lvl0, max_area_lvl0, start,
                  end) -> BodyIBMNodes:
    if len(triangles):
        try:
            return BodyIBMNodes.from_geometry(vertices, triangles, forest, min_area_lvl0,
                                              max_area_lvl0, start, end)
        except IndexError:
            # from_geometry refuses a geometry that makes no node at all; for one
            # rank among many that only means that its blocks hold none.
            pass
    return BodyIBMNodes(np.zeros(0, dtype=nodeIBM_dtype), forest)
