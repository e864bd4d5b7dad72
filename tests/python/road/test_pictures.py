"""The mid-plane slices: the body's cross-section, the leaf under every pixel,
the views' orientation, and the pictures as a user gets them."""
import numpy as np
import pytest

from orvex._zorvex.octree import PyForest
from orvex.road import pictures

# A cube from 1 to 3 along each axis, 12 triangles.
CUBE_VERTICES = np.array([[x, y, z] for x in (1, 3) for y in (1, 3) for z in (1, 3)], np.float32)
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("at", [2.0, 1.0])  # through the middle, and on the faces' plane of vertices
def test_section_of_a_cube_is_its_square_outline(axis, at):
    segments = pictures._section(CUBE_VERTICES, CUBE_TRIANGLES, axis, np.float32(at))
    assert segments.shape[1:] == (2, 3)
    assert np.all(segments[:, :, axis] == at)
    others = [k for k in range(3) if k != axis]
    ends = segments[:, :, others].reshape(-1, 2)
    # Every end lies on the square's outline, and the segments cover its perimeter of 8.
    on_outline = np.isclose(ends, 1).any(axis=1) | np.isclose(ends, 3).any(axis=1)
    assert on_outline.all() and np.all((ends >= 1) & (ends <= 3))
    assert np.linalg.norm(segments[:, 1] - segments[:, 0], axis=1).sum() == pytest.approx(8)


def test_a_plane_past_the_body_has_no_section():
    assert len(pictures._section(CUBE_VERTICES, CUBE_TRIANGLES, 0, np.float32(5))) == 0


def test_every_pixel_shows_the_leaf_at_its_centre():
    forest = PyForest((2, 1, 1), 4.0, offset=(10.0, 0.0, 0.0), scale=(0.5, 0.5, 0.5))
    forest.divide(0)
    forest.divide(forest.find_block((1.0, 1.0, 1.0), 1).idx)
    leaf, extent = pictures._leaves_on(forest, 1, np.float32(1.0), 0, 2)
    height, width = leaf.shape
    assert width == pictures.SLICE_WIDTH and height == width // 2
    assert extent == (10, 14, 0, 2)
    rows, cols = np.array([0, height - 1, height - 1, 0]), np.array([0, 0, width - 1, width - 1])
    points = np.stack([(cols + 0.5) * 8 / width, np.full(4, 1.0), (height - rows - 0.5) * 4 / height], axis=1)
    expected = [forest.find_block(tuple(p)).idx for p in points]
    np.testing.assert_array_equal(leaf[rows, cols], expected)
    assert forest.block(int(leaf[height - 1, 0])).lvl == 2 and forest.block(int(leaf[0, width - 1])).lvl == 0


def test_views_put_the_longer_side_horizontal():
    tall = np.array([[0, 0, 0], [1, 2, 5]], np.float32)
    assert pictures._oriented(tall, 0, 2) == (2, 0) and pictures._oriented(tall, 0, 1) == (1, 0)
    assert pictures._oriented(tall, 1, 2) == (2, 1)


def test_pictures_of_the_demo(demo_run):
    from matplotlib.image import imread
    for name in ["nodes_front", "nodes_side", "nodes_top", "slice_x", "slice_y", "slice_z"]:
        image = imread(demo_run.out / f"{name}.png")
        assert image.shape[1] >= 1000 and image.shape[0] > 300, name
    # Across y the car shows its side: x, its longest side, horizontal, so the slice is wider than tall.
    wide, tall = imread(demo_run.out / "slice_y.png").shape[:2][::-1], imread(demo_run.out / "slice_x.png").shape[:2]
    assert wide[0] > 1.8 * wide[1] and tall[0] > tall[1] / 1.5
