"""PyForest.refine_to_surface against a brute force that tests every leaf
against every triangle and divides with PyForest.divide."""
import numpy as np
import pytest
from forest_model import Blocks, brute_force_refinement, leaf_set, mesh, square, torus_in

from orvex._zorvex.bodynodes import BodyIBMNodes
from orvex._zorvex.octree import PyForest


def check_refinement(forest, corners, level, margin, fresh=True):
    """Touching leaves have level `level` (at least, on a forest refined
    before), touching leaves differ by at most one level, and on a fresh forest
    every divided block touched the surface or balance needed it."""
    blocks = Blocks(forest)
    touches = blocks.touching_surface(forest, corners, margin * 0.5**level)
    deepest = blocks.deepest_outside_neighbour(forest)
    finest_touching = blocks.lvl[blocks.leaf & touches]
    assert (finest_touching == level).all() if fresh else (finest_touching >= level).all()
    assert (deepest[blocks.leaf] <= blocks.lvl[blocks.leaf] + 1).all()
    if fresh:
        unneeded = ~blocks.leaf & (~touches | (blocks.lvl >= level)) & (deepest < blocks.lvl + 2)
        assert not unneeded.any(), f"blocks {np.flatnonzero(unneeded)} divided without need"


SCENES = {
    # name: (root counts, periodic, corners (M, 3, 3) in forest units, level, margin)
    "torus": ((3, 2, 2), (False,) * 3, torus_in((3, 2, 2), 8.0), 3, 0.0),
    "torus with margin": ((3, 2, 2), (False,) * 3, torus_in((3, 2, 2), 8.0), 3, 1.5),
    "faces on block faces": ((2, 2, 2), (False,) * 3,
                             np.concatenate([square(2, 8.0, 1.0, 7.0), square(0, 4.0, 9.0, 15.0)]), 3, 0.0),
    "slivers and degenerate": ((2, 2, 2), (False,) * 3, np.array([
        [[1.0, 1.0, 1.0], [14.0, 13.0, 12.0], [1.0, 1.00001, 1.0]],  # a needle
        [[2.0, 9.0, 3.0], [5.0, 9.0, 3.0], [11.0, 9.0, 3.0]],        # a segment
        [[8.0, 8.0, 4.0], [8.0, 8.0, 4.0], [8.0, 8.0, 4.0]],          # a point on a block edge
    ]), 3, 0.0),
    "partly outside": ((2, 1, 1), (False,) * 3, np.array([
        [[-5.0, 2.0, 3.0], [3.0, 2.0, 3.0], [-5.0, 20.0, 3.0]],
        [[16.05, 1.0, 1.0], [16.05, 7.0, 1.0], [16.05, 1.0, 7.0]],  # outside, within the margin
    ]), 4, 1.0),
    "periodic": ((2, 2, 1), (True, True, False), np.array([
        [[0.2, 0.2, 2.0], [3.0, 0.5, 2.5], [0.5, 3.0, 7.0]],
        [[15.9, 15.8, 4.0], [15.7, 15.9, 4.5], [15.95, 15.95, 5.0]],
    ]), 4, 0.5),
}


@pytest.mark.parametrize("scene", SCENES)
def test_refinement_equals_the_brute_force(scene):
    roots, periodic, corners, level, margin = SCENES[scene]
    vertices, triangles = mesh(corners)
    native, reference = PyForest(roots, 8.0, periodic), PyForest(roots, 8.0, periodic)
    made = native.refine_to_surface(vertices, triangles, level, margin)
    assert made == native.n_blocks - np.prod(roots) and native.max_lvl == level
    used = vertices.astype(np.float64)[triangles]
    brute_force_refinement(reference, used, level, margin)
    assert leaf_set(native) == leaf_set(reference)
    check_refinement(native, used, level, margin)


def test_faces_on_block_faces_refine_both_sides():
    roots, periodic, corners, level, _ = SCENES["faces on block faces"]
    forest = PyForest(roots, 8.0, periodic)
    forest.refine_to_surface(*mesh(corners), level)
    for x, y, z in [(4.0, 4.0, 7.99), (4.0, 4.0, 8.01), (3.99, 12.0, 12.0), (4.01, 12.0, 12.0)]:
        assert forest.find_block((x, y, z)).lvl == level


def test_refining_an_already_refined_forest():
    roots, periodic, corners, level, margin = SCENES["torus with margin"]
    vertices, triangles = mesh(corners)
    forests = [PyForest(roots, 8.0, periodic) for _ in range(2)]
    for f in forests:
        for lvl in range(5):  # deeper than the refinement at one spot, coarser elsewhere
            block = f.find_block((20.0, 3.0, 1.0), lvl)
            if not block.children:
                f.divide(block.idx)
    forests[0].refine_to_surface(vertices, triangles, level, margin)
    used = vertices.astype(np.float64)[triangles]
    brute_force_refinement(forests[1], used, level, margin)
    assert leaf_set(forests[0]) == leaf_set(forests[1])
    check_refinement(forests[0], used, level, margin, fresh=False)
    assert forests[0].refine_to_surface(vertices, triangles, level, margin) == 0


def test_triangle_order_does_not_matter():
    roots, periodic, corners, level, margin = SCENES["torus with margin"]
    vertices, triangles = mesh(corners)
    rng = np.random.default_rng(3)
    shuffled = np.roll(triangles[rng.permutation(len(triangles))], 1, axis=1)
    forests = [PyForest(roots, 8.0, periodic) for _ in range(2)]
    forests[0].refine_to_surface(vertices, triangles, level, margin)
    forests[1].refine_to_surface(vertices, np.ascontiguousarray(shuffled), level, margin)
    first, second = (f.block_arrays() for f in forests)
    for name in first:
        np.testing.assert_array_equal(first[name], second[name], err_msg=name)


@pytest.mark.parametrize("level", [0, 2, 4])
def test_nodes_of_the_finest_level_carry_the_whole_mesh_area(level):
    corners = torus_in((2, 2, 2), 8.0, around=32, tube=16)
    vertices, triangles = mesh(corners)
    forest = PyForest((2, 2, 2), 8.0)
    forest.refine_to_surface(vertices, triangles, level)
    nodes = BodyIBMNodes.from_geometry(vertices, triangles, forest, 0.0, 1.0, (0.0, 0.0, 0.0),
                                       (16.0, 16.0, 16.0)).nodes
    used = vertices.astype(np.float64)[triangles]
    area = 0.5 * np.linalg.norm(np.cross(used[:, 1] - used[:, 0], used[:, 2] - used[:, 0]), axis=1).sum()
    assert nodes["area"][nodes["lvl"] == level].astype(np.float64).sum() == pytest.approx(area, rel=1e-5)


def test_empty_surface_and_level_zero_divide_nothing():
    forest = PyForest((2, 1, 1), 8.0)
    vertices, triangles = mesh(SCENES["torus"][2])
    assert forest.refine_to_surface(vertices, triangles, 0, 3.0) == 0
    assert forest.refine_to_surface(vertices, np.zeros((0, 3), np.uint32), 5) == 0
    assert forest.n_blocks == 2 and forest.max_lvl == 0


GOOD_VERTICES = np.array([[1.0, 1.0, 1.0], [3.0, 1.0, 1.0], [1.0, 3.0, 1.0]], np.float32)
GOOD_TRIANGLES = np.array([[0, 1, 2]], np.uint32)


@pytest.mark.parametrize(
    "vertices, triangles, level, margin, error, message",
    [
        (GOOD_VERTICES.astype(np.float64), GOOD_TRIANGLES, 2, 0.0, TypeError,
         r"^vertices must be a C-contiguous float32 array of shape \(N, 3\); got float64 of shape \(3, 3\)$"),
        (GOOD_VERTICES[:, :2].copy(), GOOD_TRIANGLES, 2, 0.0, TypeError, r"; got float32 of shape \(3, 2\)$"),
        (np.asfortranarray(GOOD_VERTICES), GOOD_TRIANGLES, 2, 0.0, TypeError,
         r"; got float32 of shape \(3, 3\), not C-contiguous$"),
        (GOOD_VERTICES, GOOD_TRIANGLES.astype(np.int64), 2, 0.0, TypeError,
         r"^triangles must be a C-contiguous uint32 array of shape \(M, 3\); got int64 of shape \(1, 3\)$"),
        (GOOD_VERTICES, GOOD_TRIANGLES.tolist(), 2, 0.0, TypeError, r"^triangles must be .*; got \[\[0, 1, 2\]\]$"),
        (GOOD_VERTICES, GOOD_TRIANGLES, 2.0, 0.0, TypeError,
         "^level must be an integer that fits in 64 bits or a 1-D integer array of one level per "
         "triangle; got 2.0$"),
        (GOOD_VERTICES, GOOD_TRIANGLES, 2, "0", TypeError, "^margin must be a real number; got '0'$"),
        (GOOD_VERTICES, GOOD_TRIANGLES, 31, 0.0, ValueError, "level must be between 0 and 30, got 31"),
        (GOOD_VERTICES, GOOD_TRIANGLES, -1, 0.0, ValueError, "level must be between 0 and 30, got -1"),
        (GOOD_VERTICES, GOOD_TRIANGLES, 2, -0.5, ValueError, "margin must be finite and at least 0, got -0.5"),
        (GOOD_VERTICES, GOOD_TRIANGLES, 2, float("nan"), ValueError, "got nan"),
        (GOOD_VERTICES, GOOD_TRIANGLES, 2, float("inf"), ValueError, "got inf"),
        (np.array([[1, 1, 1], [3, np.inf, 1], [1, 3, 1]], np.float32), GOOD_TRIANGLES, 2, 0.0, ValueError,
         r"vertices\[1\] \(3, inf, 1\) is not finite"),
        (GOOD_VERTICES, np.array([[0, 1, 2], [2, 3, 0]], np.uint32), 2, 0.0, ValueError,
         r"triangles\[1\] \(2, 3, 0\) names vertex 3, but there are 3 vertices"),
    ],
)
def test_bad_input_raises_before_any_division(vertices, triangles, level, margin, error, message, capfd):
    forest = PyForest((2, 1, 1), 8.0)
    with pytest.raises(error, match=message):
        forest.refine_to_surface(vertices, triangles, level, margin)
    assert forest.n_blocks == 2
    assert capfd.readouterr().err == ""
