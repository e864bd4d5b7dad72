"""The road over MPI ranks: what one rank of the flow solver needs.

Every rank holds the same forest and reads the body's triangles a chunk at a time,
keeping those that reach its blocks. It marks only its own blocks
as running and numbers them in curve order, so the organisation of the nodes keeps
exactly the nodes of its blocks, in its own memory order. The node builder is given
a limit box around those blocks and only the triangles that reach one of them: a
triangle's nodes lie on the triangle, so the others could give no node the rank
keeps, and leaving them out confines each rank's work to its share of the surface.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.partition import ForestBlocks, Partition
from orvex.road.errors import RoadError
from orvex.road.stages import NodeSizes, build_nodes, nodes_with_surfaces, set_running

if TYPE_CHECKING:
    from orvex._zorvex.bodynodes import BodyIBMNodes


@dataclass(frozen=True)
class RankShare:
    blocks: np.ndarray     # the rank's blocks in curve order; blocks[i] has memory index i
    rows: np.ndarray       # the rows of the body's triangles that reach them, counted across the chunks
    triangles: np.ndarray  # those rows
    limit: tuple[tuple[float, float, float], tuple[float, float, float]]  # forest units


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
    """The indices of the rows of `triangles` whose bounding box meets one of the
    closed boxes from lo[i] to hi[i], ascending."""
    t_lo, t_hi = _bounding_boxes(vertices, triangles)
    # One pass over all triangles for the boxes' hull. Sorted by lower x, those
    # that can meet a box are then one run: lower x from the box's less the widest
    # triangle (and a little, for rounding) to the box's upper x.
    near = np.flatnonzero(_meet(t_lo, t_hi, lo.min(axis=0, initial=np.inf),
                                hi.max(axis=0, initial=-np.inf)))
    by_x = near[np.argsort(t_lo[0, near], kind="stable")]
    t_lo, t_hi = t_lo[:, by_x], t_hi[:, by_x]
    lower_x = t_lo[0].astype(np.float64)
    widest = float((t_hi[0] - lower_x).max(initial=0.0))
    meets = np.zeros(len(by_x), dtype=bool)
    for box_lo, box_hi in zip(lo, hi):
        start = np.searchsorted(lower_x, box_lo[0] - widest - 1e-6 * (abs(box_lo[0]) + widest + 1.0))
        stop = np.searchsorted(lower_x, box_hi[0], side="right")
        meets[start:stop] |= _meet(t_lo[:, start:stop], t_hi[:, start:stop], box_lo, box_hi)
    return np.sort(by_x[meets])


def _bounding_boxes(vertices: np.ndarray,
                    triangles: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Lower and upper corners of every triangle's bounding box, (3, M) each, one
    row per axis."""
    t_lo = np.empty((3, len(triangles)), dtype=vertices.dtype)
    t_hi = np.empty_like(t_lo)
    for k in range(3):
        c0, c1, c2 = (np.ascontiguousarray(vertices[:, k])[triangles[:, i]] for i in range(3))
        np.minimum(np.minimum(c0, c1), c2, out=t_lo[k])
        np.maximum(np.maximum(c0, c1), c2, out=t_hi[k])
    return t_lo, t_hi


def _meet(t_lo: np.ndarray, t_hi: np.ndarray, box_lo: np.ndarray, box_hi: np.ndarray) -> np.ndarray:
    return ((t_hi[0] >= box_lo[0]) & (t_hi[1] >= box_lo[1]) & (t_hi[2] >= box_lo[2])
            & (t_lo[0] <= box_hi[0]) & (t_lo[1] <= box_hi[1]) & (t_lo[2] <= box_hi[2]))


def rank_share(forest: PyForest, blocks: ForestBlocks, partition: Partition, rank: int,
               vertices: np.ndarray, triangles: Iterable[np.ndarray], renumber: bool = True) -> RankShare:
    """The blocks and triangles of `rank`, the triangles taken from the body's
    given a chunk of rows at a time, in their order: only the rows that reach the
    rank's blocks are kept. Leaves the forest with only its blocks running and,
    with `renumber`, numbered 0, 1, ... in curve order (a rank's own memory
    indices; else the forest's stay)."""
    own = partition.blocks(rank)
    running = np.zeros(len(blocks.level), dtype=bool)
    running[own] = True
    set_running(forest, running)
    if renumber:
        mem_indices = np.array(forest.mem_indices)
        mem_indices[own] = np.arange(len(own))
        forest.set_mem_indices(mem_indices)
    lo, hi = own_regions(forest, blocks, own)
    (sx, sy, sz), (ex, ey, ez) = (map(float, lo.min(axis=0, initial=np.inf)),
                                  map(float, hi.max(axis=0, initial=-np.inf)))
    limit = ((sx, sy, sz), (ex, ey, ez))
    rows, kept, offset = [np.zeros(0, np.int64)], [np.zeros((0, 3), np.uint32)], 0
    for chunk in triangles:
        reaching = triangles_reaching(vertices, chunk, lo, hi)
        rows.append(offset + reaching)
        kept.append(chunk[reaching])
        offset += len(chunk)
    return RankShare(own, np.concatenate(rows), np.ascontiguousarray(np.concatenate(kept)), limit)


def share_nodes(forest: PyForest, share: RankShare, vertices: np.ndarray,
                sizes: NodeSizes = NodeSizes()) -> BodyIBMNodes:
    """The nodes of the rank's blocks, on a forest that `rank_share` marked. The
    union over all ranks is the single-process node set, each node made by one
    rank only."""
    if len(share.triangles):
        try:
            return build_nodes(forest, vertices, share.triangles, sizes, limit=share.limit)
        except RoadError:
            # No node at all: for one rank among many that only means that its
            # blocks hold none.
            pass
    from orvex._zorvex.bodynodes import BodyIBMNodes, nodeIBM_dtype  # pandas, only when building

    return BodyIBMNodes(np.zeros(0, dtype=nodeIBM_dtype), forest)


def share_nodes_and_surfaces(forest: PyForest, share: RankShare, vertices: np.ndarray, surfaces: np.ndarray,
                             sizes: NodeSizes = NodeSizes()) -> tuple[BodyIBMNodes, np.ndarray]:
    """`share_nodes` and the surface index of each of its nodes, in its order
    (`nodes_with_surfaces`); `surfaces` gives that of every triangle of the body."""
    def build() -> BodyIBMNodes:
        return share_nodes(forest, share, vertices, sizes)

    if not len(share.triangles):
        return build(), np.zeros(0, np.int32)
    return nodes_with_surfaces(build, forest, vertices, share.triangles, surfaces[share.rows], sizes, share.limit)
