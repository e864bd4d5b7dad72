"""The forest's blocks cut into rank stretches along the Morton curve."""
import numpy as np
import pytest

from orvex._zorvex.bodynodes import BodyIBMNodes
from orvex._zorvex.octree import PyForest
from orvex.partition import ForestBlocks, curve_order, estimate_nodes, partition
from support import sample_forest


def irregular_forest():
    """3 x 2 x 2 roots (not a power of two), refined unevenly to level 3."""
    f = PyForest((3, 2, 2), 4.0)
    f.divide(4)
    f.divide(f.find_block((5.0, 5.0, 1.0), 1).idx)
    f.divide(f.find_block((5.5, 5.5, 1.5), 2).idx)
    f.divide(f.find_block((11.0, 1.0, 7.0)).idx)  # a leaf far from root 4
    return f


def deep_forest():
    """One root divided towards one point down to level 23: corners need more
    bits than one 64-bit key word holds for three axes."""
    f = PyForest((1, 1, 1), 1.0)
    for lvl in range(23):
        f.divide(f.find_block((0.3, 0.6, 0.2), lvl).idx)
    return f


def reference_preorder(forest):
    """Depth-first in child order, roots in Morton order of their coordinates."""
    def morton(b):
        x, y, z = (int(c) for c in b.pos)
        return sum(((x >> i & 1) | (y >> i & 1) << 1 | (z >> i & 1) << 2) << 3 * i
                   for i in range(32))

    roots = sorted((forest.block(i) for i in range(forest.n_blocks)
                    if forest.block(i).parent is None), key=morton)
    order, stack = [], roots[::-1]
    while stack:
        b = stack.pop()
        order.append(b.idx)
        stack.extend(reversed(b.children))
    return order


@pytest.mark.parametrize("make_forest", [irregular_forest, deep_forest])
def test_curve_order_is_a_depth_first_walk_in_child_order(make_forest):
    forest = make_forest()
    assert curve_order(ForestBlocks.of(forest)).tolist() == reference_preorder(forest)


@pytest.fixture(scope="module")
def sample():
    body, triangles = sample_forest(3)
    return body, triangles, ForestBlocks.of(body.forest)


def leaves_below(blocks, idx):
    if blocks.first_child[idx] < 0:
        return [idx]
    return [leaf for k in range(8) for leaf in leaves_below(blocks, blocks.first_child[idx] + k)]


@pytest.mark.parametrize("n_ranks", [1, 3, 8, 5000])
def test_leaves_go_in_stretches_and_divided_blocks_to_the_rank_with_most_of_their_leaves(
        sample, n_ranks):
    body, _, blocks = sample
    weight = np.random.default_rng(n_ranks).exponential(size=len(blocks.level))
    p = partition(blocks, weight, n_ranks)
    assert sorted(p.order.tolist()) == list(range(body.forest.n_blocks))
    owner = p.owner()
    assert sorted(np.concatenate([p.blocks(r) for r in range(n_ranks)]).tolist()) == sorted(p.order.tolist())
    assert all(np.all(owner[p.blocks(r)] == r) for r in range(n_ranks))
    leaf_ranks = owner[p.order[blocks.first_child[p.order] < 0]]
    assert np.all(np.diff(leaf_ranks) >= 0)
    for b in np.flatnonzero(blocks.first_child >= 0):
        held = np.bincount(owner[leaves_below(blocks, b)], minlength=n_ranks)
        assert owner[b] == np.argmax(held)


@pytest.mark.parametrize("n_ranks", [2, 7, 16])
def test_each_rank_holds_its_share_of_the_weight_within_one_leaf(sample, n_ranks):
    _, _, blocks = sample
    leaf = blocks.first_child < 0
    weight = np.where(leaf, np.random.default_rng(1).uniform(0, 10, len(leaf)), 0.0)
    p = partition(blocks, weight, n_ranks)
    share = np.bincount(p.owner(), weights=weight, minlength=n_ranks)
    assert np.all(np.abs(share - weight.sum() / n_ranks) <= weight.max())


def test_without_any_weight_the_leaves_are_shared_out_by_count(sample):
    _, _, blocks = sample
    p = partition(blocks, np.zeros(len(blocks.level)), 6)
    leaves = np.bincount(p.owner()[blocks.first_child < 0], minlength=6)
    assert leaves.max() - leaves.min() <= 1


def test_bad_rank_numbers_are_refused(sample):
    _, _, blocks = sample
    with pytest.raises(ValueError, match="at least 1, got 0"):
        partition(blocks, np.ones(len(blocks.level)), 0)
    p = partition(blocks, np.ones(len(blocks.level)), 2)
    with pytest.raises(ValueError, match="rank 2 is not between 0 and 1"):
        p.blocks(2)


@pytest.mark.parametrize("min_area, max_area", [(0.0, 1.0), (0.0, 0.3), (0.05, 2.0)])
def test_estimate_matches_the_nodes_the_builder_makes_in_each_block(sample, min_area, max_area):
    body, triangles, blocks = sample
    forest = body.forest
    made = BodyIBMNodes.from_geometry(body.vertices, triangles, forest, min_area, max_area,
                                      (0.0, 0.0, 0.0), body.extent).nodes
    actual = np.bincount(forest.find_blocks(made["pos"].copy(), made["lvl"]),
                         minlength=forest.n_blocks)
    estimate = estimate_nodes(forest, blocks, body.vertices, triangles, min_area, max_area)
    for lvl in range(forest.max_lvl + 1):
        at = blocks.level == lvl
        assert estimate[at].sum() == pytest.approx(actual[at].sum(), rel=0.01)
    # Per block the estimate is rougher: pieces straddle block faces.
    big = actual > 200
    assert np.median(np.abs(estimate[big] / actual[big] - 1)) < 0.1


def test_estimate_charges_nothing_outside_the_forest():
    f = PyForest((1, 1, 1), 1.0)
    vertices = np.array([[5, 5, 5], [6, 5, 5], [5, 6, 5]], dtype=np.float32)
    weight = estimate_nodes(f, ForestBlocks.of(f), vertices,
                            np.array([[0, 1, 2]], dtype=np.uint32), 0.0, 1.0)
    assert weight.tolist() == [0.0]
