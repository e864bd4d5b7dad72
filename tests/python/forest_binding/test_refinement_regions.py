"""Per-triangle levels, refinement boxes and distance bands against the brute-force model."""
import numpy as np
import pytest
from forest_model import brute_force_box, brute_force_refinement, leaf_set, mesh, rounded_box, torus

from orvex._zorvex.octree import PyForest


def sphere(centre, radius, n=6):
    return rounded_box(centre, (radius,) * 3, 2.0, n).astype(np.float64)


def vehicle():
    """A body with two wheels and a mirror in a (3, 2, 2) forest of edge 8:
    the corners (M, 3, 3) and the part of each triangle."""
    parts = [rounded_box((12.0, 8.0, 8.5), (8.0, 4.5, 3.0), 4.0, 5),
             torus((6.0, 3.2, 5.2), 1.6, 0.6, 10, 6), torus((18.0, 3.2, 5.2), 1.6, 0.6, 10, 6),
             rounded_box((14.5, 13.0, 10.5), (0.7, 0.5, 0.45), 3.0, 2)]
    corners = np.concatenate(parts).astype(np.float64)
    return corners, np.repeat(np.arange(len(parts)), [len(p) for p in parts])


def mixed_sphere():
    corners = sphere((8.0, 8.0, 8.0), 5.3)
    # Levels by the direction of the centroid, so that coarse and fine patches meet.
    centroid = corners.mean(axis=1) - 8.0
    return corners, np.where(centroid[:, 0] > 1.0, 4, np.where(centroid[:, 2] > 0.0, 3, 1))


def vehicle_levels():
    corners, part = vehicle()
    return corners, np.array([2, 3, 3, 4])[part]


LEVEL_SCENES = {
    # name: (root counts, corners, per-triangle levels, margin)
    "sphere": ((2, 2, 2), *mixed_sphere(), 0.0),
    "sphere with margin": ((2, 2, 2), *mixed_sphere(), 1.5),
    "vehicle": ((3, 2, 2), *vehicle_levels(), 1.0),
}


@pytest.mark.parametrize("scene", LEVEL_SCENES)
def test_per_triangle_levels_equal_the_brute_force(scene):
    roots, corners, levels, margin = LEVEL_SCENES[scene]
    vertices, triangles = mesh(corners)
    used = vertices.astype(np.float64)[triangles]
    native, reference = PyForest(roots, 8.0), PyForest(roots, 8.0)
    made = native.refine_to_surface(vertices, triangles, levels.astype(np.int8), margin)
    assert made == native.n_blocks - np.prod(roots) and native.max_lvl == levels.max()
    brute_force_refinement(reference, used, levels, margin)
    assert leaf_set(native) == leaf_set(reference)


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint32, np.int64])
def test_levels_in_any_order_and_integer_type_give_identical_blocks(dtype):
    roots, corners, levels, margin = LEVEL_SCENES["vehicle"]
    vertices, triangles = mesh(corners)
    order = np.random.default_rng(5).permutation(len(triangles))
    forests = [PyForest(roots, 8.0) for _ in range(2)]
    forests[0].refine_to_surface(vertices, triangles, levels.astype(dtype), margin)
    forests[1].refine_to_surface(vertices, np.ascontiguousarray(triangles[order]), levels[order].astype(dtype),
                                 margin)
    first, second = (f.block_arrays() for f in forests)
    for name in first:
        np.testing.assert_array_equal(first[name], second[name], err_msg=name)


def test_one_level_for_all_equals_an_array_of_that_level():
    corners = sphere((8.0, 8.0, 8.0), 5.3)
    vertices, triangles = mesh(corners)
    forests = [PyForest((2, 2, 2), 8.0) for _ in range(2)]
    made = [forests[0].refine_to_surface(vertices, triangles, 3, 1.0),
            forests[1].refine_to_surface(vertices, triangles, np.full(len(triangles), 3, np.int32), 1.0)]
    assert made[0] == made[1]
    first, second = (f.block_arrays() for f in forests)
    for name in first:
        np.testing.assert_array_equal(first[name], second[name], err_msg=name)


BOXES = {
    # name: (lower, upper, level) in a (2, 2, 1) forest of edge 8
    "inside": ((3.3, 5.1, 2.2), (6.7, 9.9, 4.4), 3),
    "across the border": ((-4.0, 12.5, -1.0), (3.0, 20.0, 2.0), 4),
    "on block faces": ((4.0, 8.0, 2.0), (8.0, 8.0, 4.0), 3),  # flat, on faces of levels 1 to 3
    "a point on a corner": ((8.0, 8.0, 4.0), (8.0, 8.0, 4.0), 4),
    "whole domain": ((0.0, 0.0, 0.0), (16.0, 16.0, 8.0), 2),
    "touching the border from outside": ((16.0, 2.0, 2.0), (30.0, 3.0, 3.0), 3),
    "outside": ((16.5, 2.0, 2.0), (30.0, 3.0, 3.0), 5),
}


@pytest.mark.parametrize("box", BOXES)
def test_boxes_equal_the_brute_force(box):
    lower, upper, level = BOXES[box]
    native, reference = PyForest((2, 2, 1), 8.0), PyForest((2, 2, 1), 8.0)
    native.divide(1)  # a forest refined before, deeper at one root
    reference.divide(1)
    made = native.refine_box(lower, upper, level)
    assert made == native.n_blocks - 12
    brute_force_box(reference, np.array(lower), np.array(upper), level)
    assert leaf_set(native) == leaf_set(reference)
    assert native.refine_box(lower, upper, level) == 0


def test_box_after_surface_refinement_and_the_order_of_the_two():
    corners = sphere((8.0, 8.0, 4.0), 3.1)
    vertices, triangles = mesh(corners)
    forests = [PyForest((2, 2, 1), 8.0) for _ in range(3)]
    forests[0].refine_to_surface(vertices, triangles, 3)
    forests[0].refine_box((9.0, 2.0, 1.0), (15.0, 14.0, 7.0), 2)
    forests[1].refine_box((9.0, 2.0, 1.0), (15.0, 14.0, 7.0), 2)
    forests[1].refine_to_surface(vertices, triangles, 3)
    brute_force_refinement(forests[2], vertices.astype(np.float64)[triangles], 3, 0.0)
    brute_force_box(forests[2], np.array([9.0, 2.0, 1.0]), np.array([15.0, 14.0, 7.0]), 2)
    assert leaf_set(forests[0]) == leaf_set(forests[1]) == leaf_set(forests[2])


BANDS = [(4, 1.0), (3, 3.0), (2, 6.0)]  # level, margin in cells of that level: finest first


def test_bands_grade_the_levels_by_distance():
    corners = sphere((8.0, 8.0, 8.0), 3.3)
    vertices, triangles = mesh(corners)
    used = vertices.astype(np.float64)[triangles]
    native, reference = PyForest((2, 2, 2), 8.0), PyForest((2, 2, 2), 8.0)
    for level, margin in BANDS:
        native.refine_to_surface(vertices, triangles, level, margin)
        brute_force_refinement(reference, used, level, margin)
    assert leaf_set(native) == leaf_set(reference)
    # Each band reaches as far as its margin: a leaf of level 3 at 2.5 cells of level 3 from the
    # sphere (outside the finest band's one cell of level 4), of level 2 beyond.
    levels = {lvl for lvl, _ in leaf_set(native)}
    assert levels == {2, 3, 4}
    assert native.find_block((8.0, 8.0, 8.0 + 3.3 + 2.5 * 0.5**3 * 8.0)).lvl == 3


GOOD_VERTICES = np.array([[1.0, 1.0, 1.0], [3.0, 1.0, 1.0], [1.0, 3.0, 1.0], [1.0, 1.0, 3.0]], np.float32)
GOOD_TRIANGLES = np.array([[0, 1, 2], [0, 1, 3]], np.uint32)


@pytest.mark.parametrize(
    "levels, error, message",
    [
        (np.array([2, 3, 1], np.int8), ValueError, "level has 3 rows, triangles 2"),
        (np.array([2, 31], np.int64), ValueError, r"level\[1\] must be between 0 and 30, got 31"),
        (np.array([-1, 2], np.int16), ValueError, r"level\[0\] must be between 0 and 30, got -1"),
        (np.array([2.0, 3.0]), TypeError, r"^level must be an integer that fits in 64 bits or a 1-D integer "
         r"array of one level per triangle; got float64 of shape \(2,\)$"),
        (np.array([[2, 3]], np.int8), TypeError, r"level must be .*; got int8 of shape \(1, 2\)$"),
    ],
)
def test_bad_levels_raise_before_any_division(levels, error, message, capfd):
    forest = PyForest((2, 1, 1), 8.0)
    with pytest.raises(error, match=message):
        forest.refine_to_surface(GOOD_VERTICES, GOOD_TRIANGLES, levels)
    assert forest.n_blocks == 2 and capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "lower, upper, level, message",
    [
        ((1.0, 5.0, 1.0), (2.0, 4.0, 2.0), 2, r"lower above upper along y: lower \(1, 5, 1\), upper \(2, 4, 2\)"),
        ((1.0, 1.0, float("nan")), (2.0, 2.0, 2.0), 2, r"corners must be finite, got lower \(1, 1, nan\)"),
        ((1.0, 1.0, 1.0), (2.0, float("inf"), 2.0), 2, "must be finite"),
        ((1.0, 1.0, 1.0), (2.0, 2.0, 2.0), 31, "level must be between 0 and 30, got 31"),
        ((1.0, 1.0, 1.0), (2.0, 2.0, 2.0), -1, "level must be between 0 and 30, got -1"),
    ],
)
def test_bad_boxes_raise_before_any_division(lower, upper, level, message, capfd):
    forest = PyForest((2, 1, 1), 8.0)
    with pytest.raises(ValueError, match=message):
        forest.refine_box(lower, upper, level)
    assert forest.n_blocks == 2 and capfd.readouterr().err == ""
