"""Orientation, vertex joining and surfaces, seen through the written file."""
import numpy as np
import pytest

from support import DOWN, UNIT, UP, load_krin, run, shifted, write_stl


def convert(tmp_path, triangles):
    write_stl(tmp_path / "part.stl", triangles)
    result = run("-f", "part.stl", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return load_krin(tmp_path / "car.krin")


def right_hand_normals(krin):
    c = krin.corners()
    return np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0])


@pytest.mark.parametrize("normal, written", [
    (UP, [UNIT[0], UNIT[1], UNIT[2]]),
    (DOWN, [UNIT[0], UNIT[2], UNIT[1]]),
    ((0.0, 0.6, 0.8), [UNIT[0], UNIT[1], UNIT[2]]),     # tilted far, same side: kept
    ((0.0, -0.6, -0.8), [UNIT[0], UNIT[2], UNIT[1]]),
])
def test_corner_order_follows_the_stored_normal(tmp_path, normal, written):
    krin = convert(tmp_path, [(normal, *UNIT)])
    assert krin.corners()[0].tolist() == [list(p) for p in written]


def test_every_written_triangle_faces_its_stored_normal(tmp_path):
    rng = np.random.default_rng(7)
    triangles, normals = [], []
    for i in range(200):
        corners = rng.normal(size=(3, 3)) + [3 * i, 0, 0]
        normal = np.cross(corners[1] - corners[0], corners[2] - corners[0])
        normal = (normal / np.linalg.norm(normal)).astype(np.float32) * rng.choice([-1, 1])
        triangles.append((tuple(normal), *map(tuple, corners)))
        normals.append(normal)
    krin = convert(tmp_path, triangles)
    assert (np.einsum("ij,ij->i", right_hand_normals(krin), np.array(normals)) > 0).all()


@pytest.mark.parametrize("normal, shown", [
    ((1.0, 0.0, 0.0), "(1.00, 0.00, 0.00)"),   # in the triangle's plane
    ((0.0, -1.0, 0.0), "(0.00, -1.00, 0.00)"),
])
def test_normal_in_the_plane_stops_the_run(tmp_path, normal, shown):
    write_stl(tmp_path / "part.stl", [shifted(0), (normal, *UNIT)])
    result = run("-f", "part.stl", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 101
    assert result.stderr == ("Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00), "
                             f"(0.00, 1.00, 0.00)] normal {shown}\nin part.stl, record 1\n")
    assert not (tmp_path / "car.krin").exists()


def test_shared_edge_gives_four_vertices(tmp_path):
    # The second is stored clockwise for its normal, so its last two corners swap.
    krin = convert(tmp_path, [(UP, (0, 0, 0), (1, 0, 0), (0, 1, 0)), (UP, (1, 0, 0), (0, 1, 0), (1, 1, 0))])
    assert len(krin.vertices) == 4
    assert krin.vertices.tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]]  # first appearance
    assert krin.triangles.tolist() == [[0, 1, 2], [1, 3, 2]]


def test_unshared_corners_give_three_vertices_per_triangle(tmp_path):
    krin = convert(tmp_path, [shifted(5 * i) for i in range(7)])
    assert len(krin.vertices) == 21
    assert sorted(krin.triangles.ravel().tolist()) == list(range(21))


@pytest.mark.parametrize("first, second, merged", [
    (1.0, 1.000004, True),
    (1.0, 1.000006, False),     # keys 100000 and 100001
    (0.0, 0.000004, True),      # key 0
    (0.0, 0.000005, False),     # key 1
    (0.0, -0.000005, False),    # key -1
    (-0.000005, -0.0000051, True),
    (21474.84, 30000.0, True),  # both saturate
    (-21474.84, -30000.0, True),
])
def test_corners_merge_by_their_key(tmp_path, first, second, merged):
    # Only the first corners of the two triangles can share a key.
    a = (UP, (first, 5, 0), (0, 0, 0), (3, 5, 0))
    b = (UP, (second, 5, 0), (7, -5, 9), (9, 5, 9))
    krin = convert(tmp_path, [_facing_up(a), _facing_up(b)])
    assert len(krin.vertices) == (5 if merged else 6)
    if merged:
        shared = krin.triangles[0][0]
        assert shared in krin.triangles[1]
        assert krin.vertices[shared][0] == np.float32(first)  # the first corner's coordinates stay


def _facing_up(triangle):
    """The triangle with a unit normal on the side its corners' right-hand normal points to."""
    _, *corners = triangle
    c = np.array(corners, dtype=np.float64)
    n = np.cross(c[1] - c[0], c[2] - c[0])
    return (tuple(n / np.linalg.norm(n)), *corners)


def test_surfaces_tile_the_triangles_in_name_order(tmp_path):
    small = (UP, (0, 0, 0), (0.001, 0, 0), (0, 0.001, 0))
    write_stl(tmp_path / "parts" / "wing.stl", [shifted(0), shifted(5), shifted(10)])
    write_stl(tmp_path / "parts" / "fin.stl", [small])
    write_stl(tmp_path / "body.stl", [shifted(20), shifted(25)])
    first = run("-d", "parts", "-f", "body.stl", "-o", "a.krin", cwd=tmp_path)
    assert first.stdout == "Found 1 invalid triangles in STL, they were not added to KRIN\nSaving...\nGenerated!\n"
    krin = load_krin(tmp_path / "a.krin")
    assert krin.surfaces == {"body": [0, 1], "fin": [], "wing": [2, 3, 4]}
    assert krin.corners()[0][0].tolist() == [20, 0, 0] and krin.corners()[2][0].tolist() == [0, 0, 0]
    # Order of the options does not matter, and runs repeat byte for byte.
    assert run("-f", "body.stl", "-d", "parts", "-o", "b.krin", cwd=tmp_path).returncode == 0
    assert run("-d", "parts", "-f", "body.stl", "-o", "c.krin", cwd=tmp_path).returncode == 0
    assert (tmp_path / "a.krin").read_bytes() == (tmp_path / "b.krin").read_bytes() == (tmp_path / "c.krin").read_bytes()


def test_names_sort_by_bytes(tmp_path):
    for i, name in enumerate(["wing2", "body", "Wing", "wing", "\u00e9t\u00e9", "_x"]):
        write_stl(tmp_path / "parts" / f"{name}.stl", [shifted(5 * i)])
    assert run("-d", "parts", "-o", "car.krin", cwd=tmp_path).returncode == 0
    surfaces = load_krin(tmp_path / "car.krin").surfaces
    order = sorted(surfaces, key=lambda name: name.encode())
    assert order == ["Wing", "_x", "body", "wing", "wing2", "\u00e9t\u00e9"]
    assert [surfaces[name] for name in order] == [[i] for i in range(6)]
    assert list(surfaces) == order  # written in that order too
