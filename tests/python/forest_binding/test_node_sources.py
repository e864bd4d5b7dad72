"""node_source_triangles: the input triangle of every organised node of from_geometry."""
import numpy as np
import pytest

from orvex._zorvex.bodynodes import BodyIBMNodes
from orvex._zorvex.octree import node_source_triangles
from support import LIMITS, MAX_AREA_LVL0, MIN_AREA_LVL0, plate, refined_forest, sample_forest


def sample_case(idle, shuffle):
    body, triangles = sample_forest(3)
    forest = body.forest
    rng = np.random.default_rng(5)
    if idle:
        for idx in rng.choice(forest.n_blocks, forest.n_blocks // 3, replace=False):
            forest.set_runned(int(idx), False)
    if shuffle:
        for idx, m in enumerate(rng.permutation(forest.n_blocks)):
            forest.set_mem_idx(idx, int(m))
    return (body.vertices, triangles, forest, MIN_AREA_LVL0, MAX_AREA_LVL0, (0.0, 0.0, 0.0),
            body.extent)


def plate_case(idle, shuffle):
    forest = refined_forest(idle=[((0.1, 0.1, 0.1), 2)] if idle else (), shuffle=shuffle)
    return (*plate(), forest, 1e-6, 0.5, *LIMITS)


def holds(nodes, verts, triangles, source):
    """Whether each node lies in the plane of its source triangle and projects into it."""
    corners = verts[triangles[source]].astype(np.float64)
    pos = nodes["pos"].astype(np.float64)
    e1, e2 = corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
    normal = np.cross(e1, e2)
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    rel = pos - corners[:, 0]
    tol = 64 * np.finfo(np.float32).eps * max(1.0, float(np.abs(verts).max()))
    in_plane = np.abs((rel * normal).sum(axis=1)) <= tol
    # Barycentric coordinates of the projection, each edge's side with slack.
    sides = [np.cross(corners[:, (k + 1) % 3] - corners[:, k], pos - corners[:, k]) for k in range(3)]
    inside = np.all([(s * normal).sum(axis=1) >= -tol for s in sides], axis=0)
    return in_plane & inside


@pytest.mark.parametrize("make", [sample_case, plate_case])
@pytest.mark.parametrize("idle,shuffle", [(False, False), (True, False), (False, True), (True, True)])
def test_every_node_lies_on_its_source_triangle(make, idle, shuffle):
    args = make(idle, shuffle)
    verts, triangles = args[0], args[1]
    nodes = BodyIBMNodes.from_geometry(*args).nodes
    source = node_source_triangles(*args)
    assert source.dtype == np.uint64 and len(source) == len(nodes) > 0
    assert holds(nodes, verts, triangles, source).all()
    # A wrong order shows: the sources reversed put nodes on other triangles.
    if len(np.unique(source)) > 2:
        assert not holds(nodes, verts, triangles, source[::-1]).all()


def test_node_sources_without_nodes_are_empty():
    verts, triangles = plate(z=0.3)
    forest = refined_forest()
    assert len(node_source_triangles(verts, triangles, forest, 1e-6, 0.5, (5, 5, 5), (6, 6, 6))) == 0


@pytest.mark.parametrize("change,message", [
    ({"triangles": np.array([[0, 1, 9]], np.uint32)}, "triangles refer to vertex 9, but verts has 4 rows"),
    ({"verts": np.array([[np.nan, 0, 0]] * 4, np.float32)}, "is not finite"),
    ({"max_area_lvl0": 0.0}, "max_area_lvl0 must be positive"),
])
def test_node_sources_refuse_what_from_geometry_refuses(change, message):
    verts, triangles = plate()
    args = {"verts": verts, "triangles": triangles, "forest": refined_forest(), "min_area_lvl0": 1e-6,
            "max_area_lvl0": 0.5, "ibm_limit_start": LIMITS[0], "ibm_limit_end": LIMITS[1]} | change
    with pytest.raises(ValueError, match=message):
        node_source_triangles(**args)
