"""Each node's surface: one build for the nodes and, only when the body has
several surfaces, one for their source triangles; a body of one surface gets
the same figures without a second build."""
import numpy as np
import pytest

from orvex._zorvex.octree import node_source_triangles
from orvex.forest_geometry import ForestBlocks, domain_extent
from orvex.road import Frame, build_nodes, refine, stages
from orvex.road.stages import NodeSizes, node_surfaces, nodes_with_surfaces
from support import record_bytes


def ring_forest():
    """A ring of 64 triangles through roots refined to level 2 around it."""
    frame = Frame((2, 2, 1), 4, (0.0, 0.0, 0.0), 1.0, depth=2)
    forest = frame.make_forest()
    angles = np.linspace(0, 2 * np.pi, 32, endpoint=False)
    outer = np.stack([4 + 3 * np.cos(angles), 4 + 3 * np.sin(angles), np.full(32, 2.0)], 1)
    inner = np.stack([4 + 1.5 * np.cos(angles), 4 + 1.5 * np.sin(angles), np.full(32, 2.0)], 1)
    vertices = np.concatenate([outer, inner]).astype(np.float32)
    k = np.arange(32)
    triangles = np.concatenate([np.stack([k, (k + 1) % 32, 32 + k], 1),
                                np.stack([(k + 1) % 32, 32 + (k + 1) % 32, 32 + k], 1)]).astype(np.uint32)
    refine(forest, vertices, triangles, frame=frame)
    return forest, vertices, triangles


def by_sources(forest, vertices, triangles, surfaces, sizes, limit):
    """The surfaces through the source triangle of every node, as the second build finds them."""
    lo, hi = limit if limit is not None else ((0.0, 0.0, 0.0), domain_extent(forest))
    return surfaces[node_source_triangles(vertices, triangles, forest, sizes.min_area, sizes.max_area, lo, hi)]


@pytest.mark.parametrize("sizes, limit", [(NodeSizes(), None), (NodeSizes(0.25, 0.01), ((0, 0, 0), (5.0, 8.0, 4.0)))])
@pytest.mark.parametrize("kind", ["halves", "alternating", "three", "one"])
def test_surfaces_of_the_nodes_as_their_source_triangles_give(kind, sizes, limit):
    forest, vertices, triangles = ring_forest()
    n = len(triangles)
    surfaces = {"halves": np.repeat([2, 0], n // 2), "alternating": np.arange(n) % 2,
                "three": np.arange(n) * 3 // n, "one": np.full(n, 7)}[kind].astype(np.int32)
    expected = by_sources(forest, vertices, triangles, surfaces, sizes, limit)
    nodes, surface = nodes_with_surfaces(lambda: build_nodes(forest, vertices, triangles, sizes, limit=limit),
                                         forest, vertices, triangles, surfaces, sizes, limit)
    assert len(np.unique(expected)) == len(np.unique(surfaces))
    np.testing.assert_array_equal(surface, expected)
    assert surface.dtype == np.int32
    np.testing.assert_array_equal(record_bytes(nodes.nodes),
                                  record_bytes(build_nodes(forest, vertices, triangles, sizes, limit=limit).nodes))
    np.testing.assert_array_equal(node_surfaces(forest, vertices, triangles, surfaces, sizes, limit, nodes=nodes),
                                  expected)


def test_one_surface_needs_no_second_build(monkeypatch):
    forest, vertices, triangles = ring_forest()
    nodes = build_nodes(forest, vertices, triangles)

    def refused(*args):
        raise AssertionError("a second build for a body of one surface")

    monkeypatch.setattr(stages, "node_source_triangles", refused)
    surface = node_surfaces(forest, vertices, triangles, np.full(len(triangles), 3, np.int32), nodes=nodes)
    np.testing.assert_array_equal(surface, np.full(len(nodes.nodes), 3, np.int32))
    built, surface = nodes_with_surfaces(lambda: nodes, forest, vertices, triangles,
                                         np.zeros(len(triangles), np.int32))
    assert built is nodes and len(surface) == len(nodes.nodes) and not surface.any()
    # Without the nodes, or with two surfaces, the source triangles are built.
    for surfaces, given in ((np.zeros(len(triangles), np.int32), None), (np.arange(len(triangles)) % 2, nodes)):
        with pytest.raises(AssertionError, match="second build"):
            node_surfaces(forest, vertices, triangles, surfaces, nodes=given)


def test_nodes_of_a_divided_forest_are_refused():
    forest, vertices, triangles = ring_forest()
    nodes = build_nodes(forest, vertices, triangles)
    forest.divide(int(np.flatnonzero(ForestBlocks.of(forest).first_child < 0)[0]))
    with pytest.raises(ValueError, match="divided since the nodes were built"):
        node_surfaces(forest, vertices, triangles, np.zeros(len(triangles), np.int32), nodes=nodes)


@pytest.mark.parametrize("given", [None, "nodes"])
def test_a_surface_per_triangle_or_an_error(given):
    forest, vertices, triangles = ring_forest()
    nodes = build_nodes(forest, vertices, triangles) if given else None
    for surfaces in (np.zeros(len(triangles) - 1, np.int32), np.zeros((len(triangles), 1), np.int32)):
        with pytest.raises(ValueError, match=rf"surfaces has shape \({len(surfaces)},.*the triangles 64 rows"):
            node_surfaces(forest, vertices, triangles, surfaces, nodes=nodes)
