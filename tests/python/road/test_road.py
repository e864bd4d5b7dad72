"""The road of one body: STL folder, krinconv, KrinGeometry, PyForest, BodyIBMNodes."""
import itertools

import numpy as np
import pytest

from krin import KrinGeometry
from orvex._zorvex.bodynodes import BodyIBMNodes
from orvex._zorvex.octree import PyForest
from support import run, write_stl

LO, HI = 0.3, 1.7  # the cube body; its faces lie on no block boundary


def cube_faces():
    """(normal, corners) of the 12 outward triangles of the cube [LO, HI]^3."""
    for axis, side in itertools.product(range(3), (LO, HI)):
        u, v = [a for a in range(3) if a != axis]
        normal = [0.0] * 3
        normal[axis] = 1.0 if side == HI else -1.0
        quad = []
        for a, b in ((LO, LO), (HI, LO), (HI, HI), (LO, HI)):
            corner = [0.0] * 3
            corner[axis], corner[u], corner[v] = side, a, b
            quad.append(corner)
        yield axis, side, normal, [quad[0], quad[1], quad[2]]
        yield axis, side, normal, [quad[0], quad[2], quad[3]]


@pytest.fixture(scope="module")
def cube_krin(tmp_path_factory):
    parts = tmp_path_factory.mktemp("parts")
    faces = list(cube_faces())
    write_stl(parts / "bottom.stl", [(n, *c) for axis, side, n, c in faces if (axis, side) == (2, LO)])
    write_stl(parts / "sides.stl", [(n, *c) for axis, side, n, c in faces if (axis, side) != (2, LO)])
    out = parts.parent / "cube.krin"
    done = run("-d", parts, "-o", out)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == ["Saving...", "Generated!"]
    return out


def cube_forest():
    """2 x 2 x 2 roots of edge 1; level 1 everywhere, level 2 around the cube's low corner."""
    f = PyForest((2, 2, 2), 1.0)
    for root in range(8):
        f.divide(root)
    f.divide(f.find_block((0.4, 0.4, 0.4), 1).idx)
    return f


def test_one_body_end_to_end(cube_krin):
    geo = KrinGeometry.from_file(cube_krin)
    assert geo.vertices.shape == (8, 3) and geo.triangles.shape == (12, 3)
    forest = cube_forest()
    body = BodyIBMNodes.from_geometry(geo.vertices, geo.triangles, forest, 1e-7, 0.05,
                                      (0.0, 0.0, 0.0), (2.0, 2.0, 2.0))
    nodes = body.nodes
    assert set(nodes["lvl"]) == {0, 1, 2}
    assert nodes["global_idx"].tolist() == list(range(len(nodes)))
    # Every node lies on a face, carries that face's outward normal, and each level
    # that covers the whole surface sums to its area.
    on_face = np.isclose(nodes["pos"], LO, atol=1e-6) | np.isclose(nodes["pos"], HI, atol=1e-6)
    assert on_face.any(axis=1).all()
    axis = np.abs(nodes["normal"]).argmax(axis=1)
    assert np.allclose(np.abs(nodes["normal"]).max(axis=1), 1.0)
    assert on_face[np.arange(len(nodes)), axis].all()
    side = np.where(nodes["normal"][np.arange(len(nodes)), axis] > 0, HI, LO)
    assert np.allclose(nodes["pos"][np.arange(len(nodes)), axis], side, atol=1e-6)
    for lvl in (0, 1):
        assert nodes["area"][nodes["lvl"] == lvl].sum() == pytest.approx(6 * (HI - LO) ** 2)
    assert 0 < nodes["area"][nodes["lvl"] == 2].sum() < 6 * (HI - LO) ** 2

    body.add_nodes_per_block_relations(forest)
    body.add_nodes_per_lvl()
    mask = body.get_affected_blocks_arr(forest, 0.0, 0.01)
    assert (body.nodes_block_idx >= 0).all()
    assert list(body.nodes_per_lvl) == [0, 1, 2]
    assert sum(map(len, body.nodes_per_block.values())) == len(nodes)
    assert mask.shape == (forest.n_blocks,) and set(mask) <= {0, 1}
    assert mask[body.nodes_block_idx].all()
    marked = {forest.block(int(i)).lvl for i in np.flatnonzero(mask)}
    assert marked == {0, 1, 2}


def test_idle_blocks_and_memory_order(cube_krin):
    geo = KrinGeometry.from_file(cube_krin)
    forest = cube_forest()
    idle = forest.find_block((1.5, 1.5, 1.5), 0).idx
    forest.set_runned(idle, False)
    order = np.random.default_rng(2).permutation(forest.n_blocks)
    for idx, m in enumerate(order):
        forest.set_mem_idx(idx, int(m))
    body = BodyIBMNodes.from_geometry(geo.vertices, geo.triangles, forest, 1e-7, 0.05,
                                      (0.0, 0.0, 0.0), (2.0, 2.0, 2.0))
    blocks = [forest.find_block(tuple(map(float, n["pos"])), int(n["lvl"])) for n in body.nodes]
    assert all(b.is_runned for b in blocks) and idle not in {b.idx for b in blocks}
    assert np.all(np.diff([b.mem_idx for b in blocks]) >= 0)
    level0 = body.nodes["area"][body.nodes["lvl"] == 0].sum()
    assert level0 < 6 * (HI - LO) ** 2  # the idle root's share is gone
