"""The forest's geometry: a Frame and the forest it makes agree on every figure,
the unit conversions undo each other, and areas have one factor or none."""
import numpy as np
import pytest

from orvex.forest_geometry import area_scale, domain_extent, to_body, to_forest_units, triangle_areas
from orvex.road import Frame

FRAME = Frame((3, 2, 1), 4, (-6.0, 10.0, 0.5), 0.25)


def test_frame_and_forest_agree():
    forest = FRAME.make_forest()
    assert domain_extent(FRAME) == domain_extent(forest) == (12.0, 8.0, 4.0)
    points = np.array([[-6.0, 10.0, 0.5], [-3.0, 12.0, 1.5], [-3.125, 10.75, 1.0]])
    assert to_forest_units(FRAME, points).tobytes() == to_forest_units(forest, points).tobytes()
    assert area_scale(FRAME) == area_scale(forest) == np.float32(0.0625)


def test_to_body_undoes_to_forest_units():
    forest = FRAME.make_forest()
    points = np.random.default_rng(2).uniform((-6, 10, 0.5), (-3, 12, 1.5), (100, 3)).astype(np.float32)
    local = to_forest_units(forest, points)
    assert local.dtype == np.float32 and local.flags.c_contiguous
    np.testing.assert_allclose(to_body(forest, local), points, rtol=0, atol=1e-6)
    corner = np.array(domain_extent(forest))
    np.testing.assert_array_equal(to_forest_units(forest, to_body(forest, corner)), corner)


def test_area_scale_needs_equal_axes():
    forest = FRAME.make_forest()
    stretched = type("Stretched", (), {"offset": forest.offset, "scale": (0.25, 0.25, 0.5)})()
    with pytest.raises(ValueError, match="differs between axes"):
        area_scale(stretched)


def test_triangle_areas():
    corners = np.array([[[0, 0, 0], [2, 0, 0], [0, 3, 0]], [[1, 1, 1], [1, 1, 1], [2, 2, 2]],
                        [[0, 0, 0], [0, 1, 0], [0, 0, 1]]], np.float32)
    np.testing.assert_array_equal(triangle_areas(corners), [3.0, 0.0, 0.5])
    assert triangle_areas(corners).dtype == np.float64
