"""The surface index of every node, on a body of three parts: a hull, a fin
crossing it and a pod apart, in nodes.npz, nodes.vtp, the summary and run.json."""
import itertools
import json

import numpy as np
import pytest

from krin import KrinGeometry
from support import orvex_nodes, write_stl

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import vtk_to_numpy  # noqa: E402


def facets(corners):
    """(normal, p0, p1, p2) of triangles given as corner triples, normals from the winding."""
    out = []
    for p0, p1, p2 in corners:
        n = np.cross(np.subtract(p1, p0), np.subtract(p2, p0))
        out.append((tuple(n / np.linalg.norm(n)), p0, p1, p2))
    return out


def box(lo, hi):
    triangles = []
    for axis, high in itertools.product(range(3), (False, True)):
        u, v = [a for a in range(3) if a != axis]
        if high:
            u, v = v, u
        quad = []
        for a, b in ((0, 0), (1, 0), (1, 1), (0, 1)):
            corner = list(hi if high else lo)
            corner[u], corner[v] = (lo, hi)[a][u], (lo, hi)[b][v]
            quad.append(tuple(corner))
        triangles += [(quad[0], quad[1], quad[2]), (quad[0], quad[2], quad[3])]
    return facets(triangles)


@pytest.fixture(scope="module")
def three_parts(tmp_path_factory):
    parts = tmp_path_factory.mktemp("parts")
    write_stl(parts / "hull.stl", box((0, 0, 0), (4, 2, 2)))
    fin = [(1, 1, 1), (3, 1, 1), (3, 1, 3), (1, 1, 3)]
    write_stl(parts / "fin.stl", facets([(fin[0], fin[1], fin[2]), (fin[0], fin[2], fin[3])]))
    write_stl(parts / "pod.stl", box((5, 0.5, 0.5), (6, 1.5, 1.5)))
    out = parts.parent / "out"
    done = orvex_nodes(parts, "--out", out, "--depth", 2, "--no-pictures", "--no-progress")
    assert done.returncode == 0, done.stderr
    return out, done.stdout


def test_every_node_lies_on_a_triangle_of_its_surface(three_parts):
    out, _ = three_parts
    geometry = KrinGeometry.from_file(out / "body.krin")
    table = np.load(out / "nodes.npz")
    points = np.stack([table["x"], table["y"], table["z"]], axis=1).astype(np.float64)
    surface = table["surface"]
    assert set(surface) == set(range(len(geometry.surfaces)))
    for index, rows in enumerate(geometry.surfaces.values()):
        corners = geometry.vertices[geometry.triangles[rows]].astype(np.float64)   # (t, 3, 3)
        mine = points[surface == index]                                             # (n, 3)
        normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        normal /= np.linalg.norm(normal, axis=1, keepdims=True)
        rel = mine[:, None] - corners[None, :, 0]                                   # (n, t, 3)
        in_plane = np.abs((rel * normal).sum(axis=2)) < 1e-5
        inside = np.all([((np.cross(corners[:, (k + 1) % 3] - corners[:, k], mine[:, None] - corners[None, :, k]))
                          * normal).sum(axis=2) >= -1e-5 for k in range(3)], axis=0)
        assert np.all((in_plane & inside).any(axis=1)), index
    # The fin crosses the hull: its nodes inside the hull are still the fin's.
    fin = list(geometry.surfaces).index("fin")
    within = np.all((points > [0.01] * 3) & (points < [3.99, 1.99, 1.99]), axis=1)
    assert np.all(surface[within] == fin) and within.any()


def test_vtp_summary_and_run_json_agree_on_the_surfaces(three_parts):
    out, stdout = three_parts
    names = list(KrinGeometry.from_file(out / "body.krin").surfaces)
    reader = vtk.vtkXMLPolyDataReader()
    reader.SetFileName(str(out / "nodes.vtp"))
    reader.Update()
    data = reader.GetOutput().GetPointData()
    order = np.argsort(vtk_to_numpy(data.GetArray("global_idx")))
    np.testing.assert_array_equal(vtk_to_numpy(data.GetArray("surface"))[order], np.load(out / "nodes.npz")["surface"])
    record = json.loads((out / "run.json").read_text())
    indices = {s["name"]: s["index"] for s in record["summary"]["surfaces"]}
    assert indices == {**{name: k for k, name in enumerate(names)}, "all": None}
    for index, name in enumerate(names):
        assert f"\n{name} " in stdout and any(line.split()[:2] == [name, str(index)] for line in stdout.splitlines())
