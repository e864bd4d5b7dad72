"""One rank's share of the road, run rank after rank in this process."""
import numpy as np
import pytest

from orvex._zorvex.octree import PyForest
from orvex.partition import ForestBlocks, estimate_nodes, partition
from orvex.road import Kernel, NodeSizes, relate
from orvex.road.ranks import rank_share, share_nodes, triangles_reaching
from support import (
    DELTA_DIRAC_SIZE,
    MAX_AREA_LVL0,
    MIN_AREA_LVL0,
    NORMAL_FACTOR,
    record_bytes,
    sample_forest,
    single_process,
)


class Rank:
    def __init__(self, forest, blocks, cut, rank, vertices, triangles):
        # Chunks of a few rows: a share gathered across chunk boundaries.
        chunks = (triangles[start:start + 7] for start in range(0, len(triangles), 7))
        self.share = rank_share(forest, blocks, cut, rank, vertices, chunks)
        self.nodes = share_nodes(forest, self.share, vertices,
                                 NodeSizes(MAX_AREA_LVL0, MIN_AREA_LVL0))
        self.affected = relate(self.nodes, forest, Kernel(DELTA_DIRAC_SIZE, NORMAL_FACTOR))


def every_rank(forest, vertices, triangles, n_ranks):
    blocks = ForestBlocks.of(forest)
    weight = estimate_nodes(forest, blocks, vertices, triangles, MIN_AREA_LVL0, MAX_AREA_LVL0)
    cut = partition(blocks, weight, n_ranks)
    return cut, [Rank(forest, blocks, cut, r, vertices, triangles) for r in range(n_ranks)]


def assert_same_as_one_process(reference, ranks):
    nodes, affected = reference
    union = np.concatenate([r.nodes.nodes for r in ranks])
    assert np.array_equal(record_bytes(union), record_bytes(nodes))
    assert np.array_equal(np.bitwise_or.reduce([r.affected for r in ranks]), affected)


def test_five_ranks_make_the_nodes_of_one_process_from_a_share_of_the_triangles():
    body, triangles = sample_forest(2)
    reference = single_process(body.forest, body.vertices, triangles, body.extent)
    cut, ranks = every_rank(body.forest, body.vertices, triangles, 5)
    assert_same_as_one_process(reference, ranks)
    assert max(len(r.share.triangles) for r in ranks) < 0.6 * len(triangles)
    for r, mine in enumerate(ranks):
        own = set(cut.blocks(r).tolist())
        assert set(mine.nodes.nodes_block_idx.tolist()) <= own
        assert set(b.idx for b in mine.nodes.nodes_per_block) <= own
        lo, hi = map(np.array, mine.share.limit)
        assert np.all((mine.nodes.nodes["pos"] >= lo) & (mine.nodes.nodes["pos"] <= hi))


def strip(x0, x1):
    """Two triangles of the rectangle [x0, x1] x [0.2, 0.8] at z = 0.5."""
    vertices = np.array([[x0, 0.2, 0.5], [x1, 0.2, 0.5], [x1, 0.8, 0.5], [x0, 0.8, 0.5]],
                        dtype=np.float32)
    return vertices, np.array([[0, 1, 2], [0, 2, 3]], dtype=np.uint32)


@pytest.mark.parametrize("x0, x1, n_ranks", [
    (0.1, 1.9, 4),   # more ranks than leaves: two own nothing
    (1.4, 1.9, 2),   # rank 0 is given triangles whose centroids lie beyond its box
])
def test_a_rank_without_nodes_gets_an_empty_share(x0, x1, n_ranks):
    forest = PyForest((2, 1, 1), 1.0)
    vertices, triangles = strip(x0, x1)
    reference = single_process(forest, vertices, triangles, (2.0, 1.0, 1.0))
    cut, ranks = every_rank(forest, vertices, triangles, n_ranks)
    assert_same_as_one_process(reference, ranks)
    empty = [r for r in ranks if len(r.nodes.nodes) == 0]
    assert empty
    for r in empty:
        assert r.nodes.nodes_per_block == {} and not r.affected.any()


def test_a_divided_block_crossed_by_a_cut_goes_to_the_rank_with_most_of_its_leaves():
    # Root 0 divided; its first child weighs as much as everything else, so the cut
    # falls right after it: rank 0 owns that one leaf, rank 1 the other seven.
    forest = PyForest((2, 1, 1), 1.0)
    forest.divide(0)
    g = np.linspace(0.05, 1.95, 41, dtype=np.float32)
    x, y = np.meshgrid(g, g[:21] / 1.95 * 0.95, indexing="ij")
    vertices = np.stack([x.ravel(), y.ravel(), np.full(x.size, 0.3, np.float32)], -1)
    i = (np.arange(40)[:, None] * 21 + np.arange(20)[None, :]).ravel()
    triangles = np.concatenate([np.stack([i, i + 21, i + 22], -1),
                                np.stack([i, i + 22, i + 1], -1)]).astype(np.uint32)
    blocks = ForestBlocks.of(forest)
    weight = np.where(blocks.first_child < 0, 1.0, 0.0)
    weight[2] = 9.0  # the first child of root 0
    cut = partition(blocks, weight, 2)
    assert cut.blocks(0).tolist() == [2] and cut.owner()[0] == 1
    reference = single_process(forest, vertices, triangles, (2.0, 1.0, 1.0))
    ranks = [Rank(forest, blocks, cut, r, vertices, triangles) for r in range(2)]
    assert_same_as_one_process(reference, ranks)
    # Rank 1 takes in every triangle of root 0; rank 0 only those near its leaf.
    in_root = int((vertices[triangles][:, :, 0].min(axis=1) <= 1.0).sum())
    assert len(ranks[1].share.triangles) == len(triangles)
    assert len(ranks[0].share.triangles) < 0.75 * in_root


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_triangles_reaching_are_those_whose_box_meets_a_box(seed):
    rng = np.random.default_rng(seed)
    vertices = rng.uniform(0, 10, (300, 3)).astype(np.float32)
    # Small triangles and a few long slivers, whose lower x lies far from the boxes.
    near = rng.integers(0, 300, (400, 1)) + rng.integers(-3, 4, (400, 3))
    triangles = np.clip(np.concatenate([near, rng.integers(0, 300, (20, 3))]), 0, 299).astype(np.uint32)
    vertices[:150] = np.sort(vertices[:150], axis=0)  # neighbours in index are near in space
    lo = rng.uniform(0, 9, (5, 3))
    hi = lo + rng.uniform(0, 1.5, (5, 3))
    corners = vertices[triangles]
    t_lo, t_hi = corners.min(axis=1), corners.max(axis=1)
    meets = ((t_hi[:, None] >= lo[None]) & (t_lo[:, None] <= hi[None])).all(axis=2).any(axis=1)
    assert 0 < meets.sum() < len(triangles)
    assert np.array_equal(triangles_reaching(vertices, triangles, lo, hi), np.flatnonzero(meets))
