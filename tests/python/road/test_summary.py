"""The summary's mesh area per level against the searches it stands for, on a forest of
mixed levels with triangles inside, outside and on the domain's faces."""
import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks, area_scale
from orvex.road.summary import areas_and_centroids, summary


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
