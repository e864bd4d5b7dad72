"""What the Python tests share: binary and text STL files of small bodies, the krinconv binary, .krin
files read back, small forests, meshes and point tables, fresh interpreters, the
sample body's nodes in one process and node sets compared field by field."""
import base64
import functools
import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import NamedTuple

import numpy as np
import numpy.lib.recfunctions as rfn
import pandas as pd
import pytest
import yaml
from ruamel.yaml import YAML

ROOT = Path(__file__).resolve().parents[2]

# The sanitizer's shadow memory alone is larger than any address-space limit a test sets.
no_address_limit_under_sanitizer = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's shadow memory does not fit an address-space limit")


def installed(name):
    """The program `name` installed with this Python (beside it or under a bin/
    of sys.path), else the first on PATH."""
    for place in [Path(sys.executable).parent] + [Path(p) / "bin" for p in sys.path if p]:
        if (place / name).is_file():
            return str(place / name)
    found = shutil.which(name)
    if found is None:
        pytest.exit(f"{name} not found: install the project into this Python's bin, or put it on PATH", 2)
    return found


@functools.cache
def krinconv():
    """The binary under test: $KRINCONV, else the installed one."""
    if os.environ.get("KRINCONV"):
        return str(Path(os.environ["KRINCONV"]).resolve())
    return installed("krinconv")

UP = (0.0, 0.0, 1.0)
DOWN = (0.0, 0.0, -1.0)
UNIT = ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))


def stl_bytes(triangles, count=None, extra=b""):
    """Binary STL of (normal, p0, p1, p2) tuples; `count` overrides the stored count."""
    out = bytearray(b"\0" * 80)
    out += struct.pack("<I", len(triangles) if count is None else count)
    for normal, p0, p1, p2 in triangles:
        out += struct.pack("<12fH", *normal, *p0, *p1, *p2, 0)
    return bytes(out + extra)


def write_stl(path, triangles, **kwargs):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(stl_bytes(triangles, **kwargs))
    return path


def shifted(dx, normal=UP):
    """The unit right triangle moved by dx along x: no corner shared with other shifts."""
    return (normal, *((x + dx, y, z) for x, y, z in UNIT))


def cube(offset=(0, 0, 0), inward=False, open_top=False):
    """The unit cube's twelve triangles with outward (or inward) normals, corners in no particular order."""
    faces = []
    for axis in range(3):
        for side in (0, 1):
            u, v = [a for a in range(3) if a != axis]
            quad = []
            for du, dv in ((0, 0), (1, 0), (1, 1), (0, 1)):
                p = [0.0, 0.0, 0.0]
                p[axis], p[u], p[v] = side, du, dv
                quad.append(tuple(float(c + o) for c, o in zip(p, offset)))
            normal = [0.0, 0.0, 0.0]
            normal[axis] = (1.0 if side else -1.0) * (-1 if inward else 1)
            if not (open_top and axis == 2 and side == 1):
                faces += [(tuple(normal), quad[0], quad[1], quad[2]), (tuple(normal), quad[0], quad[3], quad[2])]
    return faces


def sphere(radius, n):
    """A closed UV sphere of 2 n (n - 1) triangles with outward unit normals (float32-exact)."""
    theta, phi = np.linspace(0, np.pi, n + 1), np.linspace(0, 2 * np.pi, n + 1)[:-1]
    point = lambda t, p: radius * np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])  # noqa: E731
    triangles = []
    for i in range(n):
        for j in range(n):
            a, b = point(theta[i], phi[j]), point(theta[i], phi[(j + 1) % n])
            c, d = point(theta[i + 1], phi[j]), point(theta[i + 1], phi[(j + 1) % n])
            # At the poles one half of the band's quad has no area.
            for tri in ([[a, c, d]] if i < n - 1 else []) + ([[a, d, b]] if i > 0 else []):
                normal = np.cross(tri[1] - tri[0], tri[2] - tri[0])
                triangles.append((tuple(normal / np.linalg.norm(normal)), *map(tuple, tri)))
    return triangles


def text_stl(facets, solids=1, keyword=str, space=" ", eol="\n"):
    """The facets as text STL, numbers in %.9g (which reads back exactly), split over `solids` solids."""
    def line(indent, *words):
        return space * indent + space.join(keyword(w) if isinstance(w, str) else f"{w:.9g}" for w in words) + eol

    text, chunks = "", np.array_split(np.arange(len(facets)), solids) if facets else [[]]
    for s, chunk in enumerate(chunks):
        text += line(0, "solid", f"part{s}")
        for i in chunk:
            normal, *corners = facets[i]
            text += line(1, "facet", "normal", *normal) + line(2, "outer", "loop")
            text += "".join(line(3, "vertex", *corner) for corner in corners)
            text += line(2, "endloop") + line(1, "endfacet")
        text += line(0, "endsolid", f"part{s}")
    return text.encode()


def digests_under_threads(code, names, threads):
    """(digests, standard error) of `code`, a str.format template of `tests`,
    `examples` (the folders to import from) and `names`, run in a fresh
    interpreter with ORVEX_THREADS=threads: it prints a JSON object of name to
    [count, digest]."""
    code = code.format(tests=str(ROOT / "tests" / "python"), examples=str(ROOT / "examples"),
                       names=list(names))
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                          timeout=600, env=dict(os.environ, ORVEX_THREADS=str(threads)))
    assert done.returncode == 0, done.stderr
    return {k: tuple(v) for k, v in json.loads(done.stdout).items()}, done.stderr


def run(*args, cwd=None, **kwargs):
    """Runs krinconv with these arguments."""
    return subprocess.run([krinconv(), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          errors="surrogateescape", stdin=subprocess.DEVNULL, timeout=120, **kwargs)


def _ruamel(version):
    reader = YAML(typ="safe", pure=True)
    if version is not None:
        reader.version = version
    return reader.load


LOADERS = {
    "pyyaml-c": lambda text: yaml.load(text, Loader=yaml.CSafeLoader),
    "pyyaml-pure": lambda text: yaml.load(text, Loader=yaml.SafeLoader),
    "ruamel-1.2": _ruamel(None),
    "ruamel-1.1": _ruamel((1, 1)),
}


class Krin:
    """A .krin file decoded: vertices (N, 3) float32, triangles (M, 3) uint32, surfaces name -> uint32."""

    def __init__(self, document):
        assert set(document) == {"version", "geometry", "surfaces"}
        assert set(document["geometry"]) == {"vertices", "triangles"}
        self.version = document["version"]
        self.vertices = np.frombuffer(base64.b64decode(document["geometry"]["vertices"], validate=True),
                                      dtype="<f4").reshape(-1, 3)
        self.triangles = np.frombuffer(base64.b64decode(document["geometry"]["triangles"], validate=True),
                                       dtype="<u4").reshape(-1, 3)
        self.surfaces = {name: np.frombuffer(base64.b64decode(payload, validate=True), dtype="<u4").tolist()
                         for name, payload in document["surfaces"].items()}

    def corners(self):
        """(M, 3, 3) coordinates of the triangles' corners in written order."""
        return self.vertices[self.triangles]


def load_krin(path):
    """Reads the file with every loader, checks that they agree, and decodes it."""
    text = Path(path).read_bytes().decode("utf-8")
    documents = {name: load(text) for name, load in LOADERS.items()}
    first = documents["pyyaml-c"]
    for name, document in documents.items():
        assert _plain(document) == _plain(first), f"{name} reads the file differently"
    return Krin(first)


def _plain(value):
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    assert isinstance(value, str), f"{value!r} did not read back as a string"
    return value


def orvex_nodes(*args, cwd=None):
    """Runs the road's command with these arguments."""
    return subprocess.run([installed("orvex-nodes"), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=300)


def run_demo(*args, cwd=None):
    """What `make demo` does, in `cwd`: the sample body into out/demo/stl, then
    orvex-nodes on it into out/demo, with these further arguments."""
    subprocess.run([sys.executable, str(ROOT / "examples" / "sample_body.py"), "out/demo/stl"], cwd=cwd,
                   check=True, capture_output=True, timeout=120)
    return orvex_nodes("out/demo/stl", "--out", "out/demo", *args, cwd=cwd)


def run_python(code):
    """Runs code in a fresh interpreter, so that init state, a crash or a full
    forest table stays there."""
    return subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)


# ---- forests, meshes and point tables

COLUMNS = ["x", "y", "z", "area", "nx", "ny", "nz"]
LIMITS = ((0.0, 0.0, 0.0), (2.0, 2.0, 1.0))


def refined_forest(idle=(), shuffle=False):
    """2 x 2 x 1 roots of edge 1, the corner at the origin refined to level 2;
    the blocks of `idle` ((point, lvl) pairs) do not run, and `shuffle` permutes
    the memory indices."""
    from orvex._zorvex.octree import PyForest

    f = PyForest((2, 2, 1), 1.0)
    f.divide(f.find_block((0.1, 0.1, 0.1), 0).idx)
    f.divide(f.find_block((0.1, 0.1, 0.1), 1).idx)
    for point, lvl in idle:
        f.set_runned(f.find_block(point, lvl).idx, False)
    if shuffle:
        for idx, m in enumerate(np.random.default_rng(3).permutation(f.n_blocks)):
            f.set_mem_idx(idx, int(m))
    return f


def plate(z=0.3, lo=0.05, hi=1.95):
    """Two triangles across the forest at height z."""
    verts = np.array([[lo, lo, z], [hi, lo, z], [hi, hi, z], [lo, hi, z]], np.float32)
    return verts, np.array([[0, 1, 2], [0, 2, 3]], np.uint32)


def points():
    """Two surface points: one in the refined corner, one in a root."""
    return pd.DataFrame([(0.1, 0.1, 0.3, 0.01, 0.0, 0.0, 1.0), (1.5, 1.5, 0.3, 0.01, 0.0, 0.0, 1.0)],
                        columns=COLUMNS)


class Addressed:
    """A stand-in forest whose address and block count are given; the address
    is never a live pointer (null or not an address at all)."""

    def __init__(self, addr, n_blocks=3):
        self.addr, self.n_blocks = addr, n_blocks

    def forest_addr(self):
        if isinstance(self.addr, Exception):
            raise self.addr
        return self.addr

    def find_block(self, pos, lvl=None):
        return None


# The sample body's road: node areas and kernel as in the demo.
MIN_AREA_LVL0, MAX_AREA_LVL0 = 0.0, 1.0
NORMAL_FACTOR, DELTA_DIRAC_SIZE = 0.0, 1.5


class SampleBody(NamedTuple):
    forest: object  # a PyForest
    vertices: np.ndarray  # forest units
    extent: tuple[float, float, float]


def sample_forest(depth):
    """(SampleBody, triangles): the sample body's parts as one unjoined mesh on
    the forest that orvex-nodes makes for it by default, refined to `depth`."""
    sys.path.insert(0, str(ROOT / "examples"))
    from sample_body import body_parts

    from orvex.road import refine, size_forest

    vertices = np.concatenate(list(body_parts().values())).reshape(-1, 3)
    frame = size_forest(vertices, depth=depth)
    body = SampleBody(frame.make_forest(), frame.to_forest_units(vertices), frame.extent)
    triangles = np.arange(len(vertices), dtype=np.uint32).reshape(-1, 3)
    refine(body.forest, body.vertices, triangles, depth, margin=0.0)
    return body, triangles


def single_process(forest, vertices, triangles, extent):
    """(nodes, affected mask) of the whole body with every block running."""
    from orvex._zorvex.bodynodes import BodyIBMNodes

    nodes = BodyIBMNodes.from_geometry(vertices, triangles, forest, MIN_AREA_LVL0,
                                       MAX_AREA_LVL0, (0.0, 0.0, 0.0), extent)
    return nodes.nodes, nodes.get_affected_blocks_arr(forest, NORMAL_FACTOR, DELTA_DIRAC_SIZE)


def record_bytes(nodes):
    """Every field but the numbering, packed without padding, as sorted byte strings."""
    fields = [name for name in nodes.dtype.names if name != "global_idx"]
    packed = rfn.repack_fields(nodes[fields])
    return np.sort(packed.view(np.dtype((np.void, packed.dtype.itemsize))))


def vtk_read(path, reader_name: str):
    """The updated reader `reader_name` (a VTK XML reader class) of `path` (needs vtk)."""
    vtk = pytest.importorskip("vtk")
    reader = getattr(vtk, reader_name)()
    reader.SetFileName(str(path))
    reader.Update()
    return reader


def named_arrays(data) -> dict:
    """The arrays of VTK point or cell data: name -> numpy array."""
    from vtk.util.numpy_support import vtk_to_numpy

    return {data.GetArrayName(i): vtk_to_numpy(data.GetArray(i)) for i in range(data.GetNumberOfArrays())}


def cell_arrays(path):
    """The cell data of a VTK XML unstructured grid file: name -> numpy array (needs vtk)."""
    return named_arrays(vtk_read(path, "vtkXMLUnstructuredGridReader").GetOutput().GetCellData())
