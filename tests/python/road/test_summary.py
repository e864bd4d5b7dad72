"""The summary's mesh area per level against the searches it stands for, on a forest of
mixed levels with triangles inside, outside and on the domain's faces, and the nodes' exact area."""
import importlib
from fractions import Fraction

import numpy as np
import pytest

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks, area_scale
from orvex.road.summary import areas_and_centroids, exact_area, summary

# The module, not the function orvex.road exports under its name.
summary_module = importlib.import_module("orvex.road.summary")


def test_mesh_area_per_level():
    forest = PyForest((2, 2, 1), 4.0, scale=(0.5, 0.5, 0.5))
    forest.divide(0)
    forest.divide(4)
    rng = np.random.default_rng(3)
    # Corners within the domain (8 x 8 x 4), a few beyond it and some on its upper faces.
    vertices = (rng.uniform(-0.5, 1.1, (300, 3)) * [8, 8, 4]).astype(np.float32)
    vertices[:20] = [8, 8, 4]
    triangles = rng.integers(0, 300, (400, 3)).astype(np.uint32)
    blocks = ForestBlocks.of(forest)
    text = summary(forest, vertices, triangles, {}, blocks, np.zeros(forest.n_blocks, np.uint8))

    areas, centroids = areas_and_centroids(vertices, triangles)
    unit = float(area_scale(forest))
    levels = text.split("\n\n")[0].splitlines()[2:]
    assert len(levels) == 3
    for level, line in enumerate(levels):
        inside = forest.find_blocks(centroids, np.full(len(centroids), level, np.int8)) >= 0
        assert 0 < inside.sum() < len(triangles)
        assert line.split()[3] == f"{float(areas[inside].sum()) * unit:.6g}"


def _steps_by_bits(values):
    """Every float32 as its signed significand times 2^(exponent - 1) steps of 2^-149,
    one at a time in Python: infinities and NaNs by their bits too."""
    total = 0
    for bits in np.asarray(values, np.float32).view(np.uint32).tolist():
        exponent, fraction = bits >> 23 & 0xFF, bits & 0x7FFFFF
        significand = fraction | (1 << 23) if exponent else fraction
        total += (-significand if bits >> 31 else significand) << max(exponent - 1, 0)
    return total


@pytest.mark.parametrize("values", [
    [],
    [0.0, -0.0],
    [1e-45, -1e-45, 3e-41, 1.17549435e-38, -2.5e-39],          # subnormals and the smallest normal
    [3.4028235e38, 3.4028235e38, -1.0, 0.1, 1e-30],            # far apart, no rounding allowed
    [np.inf, -np.inf, np.nan, 2.0, -np.nan],
    np.random.default_rng(5).uniform(-1, 3, 20000),
    np.random.default_rng(6).integers(0, 2**32, 20000, dtype=np.uint64).astype(np.uint32).view(np.float32),
], ids=["empty", "zeros", "subnormal", "apart", "not-finite", "uniform", "any-bits"])
@pytest.mark.parametrize("piece, threads", [(1 << 20, 4), (999, 1), (999, 4), (1, 3)])
def test_exact_area_is_the_exact_sum(values, piece, threads, monkeypatch):
    monkeypatch.setattr(summary_module, "_PIECE", piece)
    monkeypatch.setattr(summary_module, "threads", lambda: threads)
    values = np.asarray(values, np.float32)
    if piece == 1:
        values = values[:300]
    assert exact_area(values) == _steps_by_bits(values)
    finite = values[np.isfinite(values)]
    assert exact_area(finite) == sum(Fraction(float(v)) for v in finite) * 2**149
