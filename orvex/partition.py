"""The forest's blocks split over P ranks along the Morton curve, balanced by an
estimate of the immersed-boundary nodes each block will hold.

Every rank gets one contiguous stretch of the leaves along the curve. A divided
block goes to the rank that owns most of its leaves: that rank must be given every
triangle in the block, and it holds most of them already. Nodes of every level
therefore belong to exactly one rank: the one that owns their block.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks, triangle_areas

__all__ = ["ForestBlocks", "Partition", "curve_order", "estimate_nodes", "partition", "partition_over"]

_BITS_PER_WORD = 21  # three axes of 21 bits fill one 64-bit key word


@dataclass(frozen=True)
class Partition:
    """Blocks in curve order, each with its rank.

    Rank r owns the blocks `order[ranks == r]`, in curve order; the position of a
    block among them is its local memory index.
    """

    order: np.ndarray  # int64, every block index once
    ranks: np.ndarray  # int64, the rank of order[i], each in 0 .. n_ranks - 1
    n_ranks: int

    def blocks(self, rank: int) -> np.ndarray:
        """The blocks of `rank` in curve order: a stretch of leaves and the divided
        blocks most of whose leaves lie in it."""
        if not 0 <= rank < self.n_ranks:
            raise ValueError(f"rank {rank} is not between 0 and {self.n_ranks - 1}")
        return self.order[self.ranks == rank]

    def owner(self) -> np.ndarray:
        """The rank of every block, indexed by block index."""
        owner = np.empty(len(self.order), dtype=np.int64)
        owner[self.order] = self.ranks
        return owner


def curve_order(blocks: ForestBlocks) -> np.ndarray:
    """Block indices in Morton pre-order: by the Morton key of the minimum corner
    (z most significant, as in the child numbering), a block before its descendants."""
    n = len(blocks.level)
    if n == 0:
        return np.zeros(0, dtype=np.int64)
    depth = int(blocks.level.max())
    # Corners are multiples of 0.5^depth, so these integers are exact.
    cells = np.rint(blocks.corner * 2.0**depth).astype(np.uint64)
    bits = max(1, int(cells.max()).bit_length())
    words = []
    for top in range(bits, 0, -_BITS_PER_WORD):
        shift = np.uint64(max(0, top - _BITS_PER_WORD))
        part = (cells >> shift) & np.uint64((1 << min(top, _BITS_PER_WORD)) - 1)
        words.append(_spread(part[:, 0]) | _spread(part[:, 1]) << np.uint64(1)
                     | _spread(part[:, 2]) << np.uint64(2))
    # lexsort takes its primary key last: the most significant word, then the level.
    return np.lexsort([blocks.level] + words[::-1]).astype(np.int64)


def _spread(v: np.ndarray) -> np.ndarray:
    """Bits 0..20 of each value moved to bits 0, 3, 6, ..., 60."""
    for shift, mask in ((32, 0x1F00000000FFFF), (16, 0x1F0000FF0000FF),
                        (8, 0x100F00F00F00F00F), (4, 0x10C30C30C30C30C3),
                        (2, 0x1249249249249249)):
        v = (v | v << np.uint64(shift)) & np.uint64(mask)
    return v


def estimate_nodes(forest: PyForest, blocks: ForestBlocks, vertices: np.ndarray,
                   triangles: np.ndarray, min_area: float,
                   max_area: float) -> np.ndarray:
    """Expected number of nodes of every block (float64, by block index) for the
    given triangles, which may be any subset of the body's; node areas as in
    NodeSizes, in level-0 lattice cells.

    The node builder splits each triangle until its pieces fit the level's area
    window and puts one node at each piece's centroid; a triangle of area a gives
    a / a_node nodes at level L, spread evenly over its surface. The surface is cut
    into pieces no wider than the finest block so that each piece's nodes can be
    charged to the blocks around its centroid: its leaf and the leaf's ancestors,
    one per level.
    """
    weight = np.zeros(len(blocks.level), dtype=np.float64)
    if len(triangles) == 0 or len(weight) == 0:
        return weight
    corners = vertices[triangles].astype(np.float64)  # (M, 3, 3)
    finest_edge = forest.block_size * 0.5**int(blocks.level.max())
    corners, source_area = _pieces(corners, triangle_areas(corners), finest_edge)
    centroids = corners.mean(axis=1).astype(np.float32)
    piece_area = triangle_areas(corners)

    block = forest.find_blocks(centroids)
    inside = block >= 0
    block, source_area, piece_area = block[inside], source_area[inside], piece_area[inside]
    while len(block):
        level = blocks.level[block]
        weight += np.bincount(block, minlength=len(weight), weights=piece_area * _nodes_per_area(
            source_area, level, min_area, max_area))
        up = blocks.parent[block] >= 0
        block, source_area, piece_area = (blocks.parent[block][up], source_area[up],
                                          piece_area[up])
    return weight


def _pieces(corners: np.ndarray, source_area: np.ndarray,
            max_edge: float) -> tuple[np.ndarray, np.ndarray]:
    """Midpoint splits until no edge is longer than `max_edge`; every piece keeps
    the area of the triangle it comes from."""
    done_corners, done_area = [], []
    while len(corners):
        edges = np.linalg.norm(corners - np.roll(corners, 1, axis=1), axis=2).max(axis=1)
        big = edges > max_edge
        done_corners.append(corners[~big])
        done_area.append(source_area[~big])
        c0, c1, c2 = (corners[big, k] for k in range(3))
        m01, m12, m20 = (c0 + c1) / 2, (c1 + c2) / 2, (c2 + c0) / 2
        corners = np.concatenate([np.stack(t, axis=1) for t in
                                  ((c0, m01, m20), (m01, c1, m12), (m01, m12, m20),
                                   (m20, m12, c2))])
        source_area = np.tile(source_area[big], 4)
    return np.concatenate(done_corners), np.concatenate(done_area)


def _nodes_per_area(area: np.ndarray, level: np.ndarray, min_area: float,
                    max_area: float) -> np.ndarray:
    """Nodes per unit area at level `level` of a triangle of area `area`: it is split
    k times, into 4^k pieces of area a / 4^k within the level's window."""
    scale = 4.0**level
    largest, smallest = max_area / scale, min_area / scale
    with np.errstate(divide="ignore", invalid="ignore"):
        splits = np.maximum(0.0, np.ceil(np.log(area / largest) / np.log(4.0) - 1e-9))
        node_area = area / 4.0**splits
        density = np.where((node_area > 0) & (node_area >= smallest), 1.0 / node_area, 0.0)
    return density


def partition(blocks: ForestBlocks, weight: np.ndarray, n_ranks: int) -> Partition:
    """Cut the curve into `n_ranks` stretches of leaves of nearly equal weight.

    While cutting, a divided block's weight counts for the middle one of its
    leaves; the block then goes to the rank owning most of its leaves, usually
    that leaf's. Without any weight the leaves are shared out by count.
    """
    if n_ranks < 1:
        raise ValueError(f"the number of ranks must be at least 1, got {n_ranks}")
    order = curve_order(blocks)
    is_leaf = blocks.first_child[order] < 0
    # In pre-order a block's leaves are the `below` ones from its first on; a
    # leaf's first leaf is itself.
    first = np.cumsum(is_leaf) - is_leaf
    last = first + _leaves_below(blocks)[order] - 1
    n_leaves = int(is_leaf.sum())
    leaf_weight = np.bincount((first + last) // 2, weights=weight[order], minlength=n_leaves)
    if leaf_weight.sum() <= 0:
        leaf_weight = np.ones(n_leaves)
    # A leaf goes to the rank whose share of the total holds the middle of its weight.
    middle = np.cumsum(leaf_weight) - leaf_weight / 2
    leaf_rank = np.minimum((middle * n_ranks / leaf_weight.sum()).astype(np.int64), n_ranks - 1)
    return Partition(order=order, ranks=_majority_ranks(first, last, leaf_rank, n_ranks),
                     n_ranks=n_ranks)


def _leaves_below(blocks: ForestBlocks) -> np.ndarray:
    """The number of leaves in every block (1 for a leaf), by block index."""
    below = (blocks.first_child < 0).astype(np.int64)
    for level in range(int(blocks.level.max(initial=0)), 0, -1):
        at = np.flatnonzero(blocks.level == level)
        np.add.at(below, blocks.parent[at], below[at])
    return below


def _majority_ranks(first: np.ndarray, last: np.ndarray, leaf_rank: np.ndarray,
                    n_ranks: int) -> np.ndarray:
    """The rank of every position on the curve, whose leaves are first..last: a
    leaf's own, a divided block's the one owning most of its leaves (the first of
    those on a tie). The leaves' ranks never decrease along the curve."""
    ranks = leaf_rank[first]
    leaf_cuts = np.searchsorted(leaf_rank, np.arange(n_ranks + 1), side="left")
    for pos in np.flatnonzero(leaf_rank[last] != ranks):
        candidates = np.arange(ranks[pos], leaf_rank[last[pos]] + 1)
        held = (np.minimum(last[pos] + 1, leaf_cuts[candidates + 1])
                - np.maximum(first[pos], leaf_cuts[candidates]))
        ranks[pos] = candidates[np.argmax(held)]
    return ranks


def partition_over(comm, forest: PyForest, blocks: ForestBlocks, vertices: np.ndarray,
                   triangles: np.ndarray, min_area: float,
                   max_area: float) -> Partition:
    """The same partition on every rank of the MPI communicator `comm`.

    Each rank estimates the nodes of its own slice of the body's `triangles`, the
    slices of all ranks together holding each triangle once; rank 0 adds the
    estimates up and cuts the curve, so that no rounding difference between ranks
    can make two of them disagree about a block.
    """
    return partition_of_estimates(comm, blocks, estimate_nodes(forest, blocks, vertices, triangles,
                                                               min_area, max_area))


def partition_of_estimates(comm, blocks: ForestBlocks, estimate: np.ndarray) -> Partition:
    """The partition of the estimates of every rank's slice, the same on every rank."""
    weight = comm.reduce(estimate, root=0)
    if comm.rank == 0:
        cut = partition(blocks, weight, comm.size)
        comm.bcast(cut.ranks, root=0)
        return cut
    return Partition(order=curve_order(blocks), ranks=comm.bcast(None, root=0), n_ranks=comm.size)
