"""The forest's geometry: a Frame and the forest it makes agree on every figure,
the unit conversions undo each other, and areas have one factor or none."""
import numpy as np
import pytest

from orvex.forest_geometry import area_scale, domain_extent, to_body, to_forest_units, triangle_areas, uniform_scale
from orvex.road import Frame

FRAME = Frame((3, 2, 1), 4, (-6.0, 10.0, 0.5), 0.25, depth=2)


def test_frame_and_forest_agree():
    forest = FRAME.make_forest()
    assert domain_extent(FRAME) == domain_extent(forest) == (12.0, 8.0, 4.0)
    points = np.array([[-6.0, 10.0, 0.5], [-3.0, 12.0, 1.5], [-3.125, 10.75, 1.0]])
    assert to_forest_units(FRAME, points).tobytes() == to_forest_units(forest, points).tobytes()
    assert area_scale(FRAME) == area_scale(forest) == np.float32(0.0625)


@pytest.mark.parametrize("frame", [FRAME, Frame((5, 3, 2), 8, (-1234.567, 89.01, 0.3), 2.9600000381469727, depth=3)],
                         ids=["power of two", "any"])
def test_to_body_undoes_to_forest_units(frame):
    """Each way round on random points of the domain, up to one float32 rounding of the
    body's coordinates (two for the way that rounds twice)."""
    forest = frame.make_forest()
    rng = np.random.default_rng(2)
    extent = np.array(frame.extent)
    offset, scale = np.array(frame.offset), frame.scale
    body_ulp = np.spacing(np.float32(np.abs(offset).max() + extent.max() * scale))
    points = rng.uniform(offset, offset + extent * scale, (1000, 3)).astype(np.float32)
    local = frame.to_forest_units(points)
    assert local.dtype == np.float32 and local.flags.c_contiguous
    assert local.tobytes() == to_forest_units(forest, points).tobytes()
    back = frame.to_body(local)
    assert back.dtype == np.float32 and back.tobytes() == to_body(forest, local).tobytes()
    assert np.abs(back.astype(np.float64) - points).max() <= 2 * body_ulp
    cells = rng.uniform(0, extent, (1000, 3)).astype(np.float32)
    again = frame.to_forest_units(frame.to_body(cells)).astype(np.float64)
    assert np.abs(again - cells).max() <= 2 * body_ulp / scale
    corner = np.array(domain_extent(forest))
    if frame is FRAME:
        np.testing.assert_array_equal(frame.to_forest_units(frame.to_body(corner)), corner)
    # The area scale beside it: a node area of one forest unit squared in the body's units.
    assert frame.area_scale == area_scale(forest) == np.float32(frame.scale) ** 2


@pytest.mark.parametrize("convert", [to_body, to_forest_units, lambda placed, _: area_scale(placed)])
def test_one_scale_for_every_axis(convert):
    forest = FRAME.make_forest()
    assert uniform_scale(forest) == FRAME.scale == 0.25 and forest.scale == (0.25,) * 3
    stretched = type("Stretched", (), {"offset": forest.offset, "scale": (0.25, 0.25, 0.5)})()
    with pytest.raises(ValueError, match=r"scale \(0.25, 0.25, 0.5\) differs between axes"):
        convert(stretched, np.zeros((1, 3), np.float32))


@pytest.mark.parametrize("field, value, message",
                         [("depth", 13, "depth must be an integer from 0 to 12, got 13"),
                          ("scale", 0.0, "scale must be a finite number above 0, got 0.0"),
                          ("block_size", 0, "block_size must be an integer at least 1, got 0")])
def test_a_frame_out_of_range_is_refused(field, value, message):
    fields = {"root_counts": (1, 1, 1), "block_size": 4, "offset": (0.0, 0.0, 0.0), "scale": 1.0, "depth": 2}
    with pytest.raises(ValueError, match=message):
        Frame(**{**fields, field: value})


def test_triangle_areas():
    corners = np.array([[[0, 0, 0], [2, 0, 0], [0, 3, 0]], [[1, 1, 1], [1, 1, 1], [2, 2, 2]],
                        [[0, 0, 0], [0, 1, 0], [0, 0, 1]]], np.float32)
    np.testing.assert_array_equal(triangle_areas(corners), [3.0, 0.0, 0.5])
    assert triangle_areas(corners).dtype == np.float64
