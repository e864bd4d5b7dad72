"""PyForest.interior_blocks and exterior_blocks against winding numbers in numpy."""
import numpy as np
import pytest
from forest_model import Blocks, brute_force_side, mesh, rounded_box, torus

from orvex._zorvex.octree import PyForest


def sphere(centre, radius, n=6):
    return rounded_box(centre, (radius,) * 3, 2.0, n).astype(np.float64)


def refined(roots, corners, level, periodic=(False,) * 3):
    forest = PyForest(roots, 8.0, periodic)
    forest.refine_to_surface(*mesh(corners), level)
    return forest


def tyre():
    return torus((12.0, 8.0, 8.0), 6.0, 2.5, 16, 8).astype(np.float64)


def shells():
    # The inner shell is turned inside out, as a hollow body is; parity does not care.
    return np.concatenate([sphere((8.0, 8.0, 8.0), 6.2), sphere((8.0, 8.0, 8.0), 3.1)[:, ::-1]])


def cube_with_t_junction():
    """A unit cube of edge 6 at (5, 5, 5) whose top face has a vertex in the middle of its front
    edge, which the front face does not share: a zero-width crack along that edge."""
    lo, hi, mid = 5.0, 11.0, 8.0
    c = np.array([[x, y, z] for z in (lo, hi) for y in (lo, hi) for x in (lo, hi)])
    faces = [[0, 2, 3, 1], [0, 1, 5, 4], [1, 3, 7, 5], [3, 2, 6, 7], [2, 0, 4, 6]]  # all but the top
    tris = [c[[f[0], f[1], f[2]]] for f in faces] + [c[[f[0], f[2], f[3]]] for f in faces]
    m = np.array([mid, lo, hi])
    # 4 - 5 is the front edge y = lo, z = hi; m splits it on the top only.
    top = [np.array([c[4], m, c[6]]), np.array([m, c[5], c[7]]), np.array([m, c[7], c[6]])]
    return np.array(tris + top)


SCENES = {
    # name: (root counts, corners, level, periodic)
    "sphere": ((2, 2, 2), sphere((8.0, 8.0, 8.0), 5.3), 3, (False,) * 3),
    "torus": ((3, 2, 2), tyre(), 3, (False,) * 3),
    "nested shells": ((2, 2, 2), shells(), 3, (False,) * 3),
    "sphere across the border": ((2, 2, 2), sphere((14.0, 8.0, 8.0), 4.3), 3, (False,) * 3),
    # The sphere is not wrapped: leaves inside it at x = 16 face leaves outside it at x = 0.
    "sphere across a periodic border": ((2, 2, 2), sphere((14.0, 8.0, 8.0), 4.3), 3, (True, False, False)),
    # Rays from leaf centres pass exactly through edges and corners of the cube's triangles.
    "crack": ((2, 2, 2), cube_with_t_junction(), 2, (False,) * 3),
}


@pytest.mark.parametrize("outside", [False, True])
@pytest.mark.parametrize("scene", SCENES)
def test_sides_equal_the_winding_numbers(scene, outside):
    roots, corners, level, periodic = SCENES[scene]
    forest = refined(roots, corners, level, periodic)
    vertices, triangles = mesh(corners)
    marked = (forest.exterior_blocks if outside else forest.interior_blocks)(vertices, triangles)
    assert marked.dtype == bool and marked.shape == (forest.n_blocks,)
    expected = brute_force_side(forest, vertices.astype(np.float64)[triangles], outside)
    np.testing.assert_array_equal(marked, expected)
    assert marked.any()


def test_the_torus_hole_is_outside_and_nested_shells_alternate():
    forest = refined((3, 2, 2), tyre(), 3)
    inside = forest.interior_blocks(*mesh(tyre()))
    assert not inside[forest.find_block((12.0, 8.0, 8.0)).idx]  # the hole
    assert inside[forest.find_block((12.0 + 6.0, 8.0, 8.0)).idx]  # the tube
    forest = refined((2, 2, 2), shells(), 3)
    inside = forest.interior_blocks(*mesh(shells()))
    outside = forest.exterior_blocks(*mesh(shells()))
    between, core = forest.find_block((8.0 + 4.6, 8.0, 8.0)), forest.find_block((8.0, 8.0, 8.0))
    assert inside[between.idx] and not outside[between.idx]
    assert outside[core.idx] and not inside[core.idx]


def test_a_divided_block_is_marked_when_all_its_leaves_are():
    corners = sphere((8.0, 8.0, 8.0), 7.6)
    forest = refined((2, 2, 2), corners, 4)
    inside = forest.interior_blocks(*mesh(corners))
    arrays = forest.block_arrays()
    centre = forest.find_block((8.0 - 1.0, 8.0 - 1.0, 8.0 - 1.0), 1)  # divided for balance
    assert len(centre.children) == 8 and inside[centre.idx]
    assert not inside[:8].any()  # every root holds part of the sphere
    divided = np.flatnonzero(arrays["first_child"] >= 0)
    assert inside[divided].any() and not inside[divided].all()


def test_joined_vertices_and_periodic_forests():
    corners = sphere((8.0, 8.0, 8.0), 5.3)
    vertices, triangles = mesh(corners)
    loose = np.ascontiguousarray(vertices[triangles].reshape(-1, 3))  # every corner its own vertex
    order = np.arange(len(loose), dtype=np.uint32).reshape(-1, 3)
    periodic = PyForest((2, 2, 2), 8.0, periodic=(True, True, True))
    periodic.refine_to_surface(vertices, triangles, 3)
    plain = refined((2, 2, 2), corners, 3)
    np.testing.assert_array_equal(periodic.interior_blocks(loose, order), plain.interior_blocks(vertices, triangles))
    assert Blocks(periodic).leaf.sum() == Blocks(plain).leaf.sum()


@pytest.mark.parametrize(
    "drop, message",
    [
        ([0], "the surface is not closed: 3 open edges"),
        ([0, 36], "the surface is not closed: 4 open edges"),  # both triangles of one grid cell
    ],
)
def test_an_open_surface_is_refused(drop, message, capfd):
    corners = sphere((8.0, 8.0, 8.0), 5.3)
    vertices, triangles = mesh(corners)
    forest = refined((2, 2, 2), corners, 2)
    kept = np.ascontiguousarray(np.delete(triangles, drop, axis=0))
    for find in (forest.interior_blocks, forest.exterior_blocks):
        with pytest.raises(ValueError, match=message):
            find(vertices, kept)
    assert capfd.readouterr().err == ""


def test_a_crack_that_is_not_straight_is_open():
    corners = cube_with_t_junction()
    corners[-1, 0, 2] += 0.25  # the middle vertex leaves the front edge in one triangle only
    corners[-2, 0, 2] += 0.25
    corners[-3, 1, 2] += 0.25
    forest = refined((2, 2, 2), corners, 2)
    with pytest.raises(ValueError, match="the surface is not closed: 3 open edges"):
        forest.interior_blocks(*mesh(corners))


def test_an_empty_surface_leaves_every_leaf_outside():
    forest = PyForest((2, 1, 1), 8.0)
    forest.divide(0)
    none = (np.zeros((0, 3), np.float32), np.zeros((0, 3), np.uint32))
    assert not forest.interior_blocks(*none).any()
    assert forest.exterior_blocks(*none).all()


def test_bad_surfaces_raise(capfd):
    forest = PyForest((2, 1, 1), 8.0)
    vertices = np.array([[1, 1, 1], [3, np.nan, 1], [1, 3, 1]], np.float32)
    with pytest.raises(ValueError, match=r"vertices\[1\] \(3, nan, 1\) is not finite"):
        forest.interior_blocks(vertices, np.array([[0, 1, 2]], np.uint32))
    with pytest.raises(ValueError, match="names vertex 5, but there are 3 vertices"):
        forest.exterior_blocks(np.ones((3, 3), np.float32), np.array([[0, 1, 5]], np.uint32))
    with pytest.raises(TypeError, match=r"^vertices must be a C-contiguous float32 array of shape \(N, 3\); "
                       r"got float64 of shape \(3, 3\)$"):
        forest.interior_blocks(np.ones((3, 3)), np.array([[0, 1, 2]], np.uint32))
    with pytest.raises(TypeError, match=r"^triangles must be a C-contiguous uint32 array"):
        forest.exterior_blocks(np.ones((3, 3), np.float32), [[0, 1, 2]])
    assert capfd.readouterr().err == ""
