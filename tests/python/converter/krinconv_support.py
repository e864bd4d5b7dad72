"""Helpers for the krinconv tests: STL fixtures, running the binary, reading .krin back."""
import base64
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import yaml
from ruamel.yaml import YAML


def _find_krinconv():
    if os.environ.get("KRINCONV"):
        return str(Path(os.environ["KRINCONV"]).resolve())
    beside = Path(sys.executable).parent / "krinconv"
    if beside.exists():
        return str(beside)
    found = shutil.which("krinconv")
    if found is None:
        pytest.exit("krinconv not found: set KRINCONV, install it into this Python's bin, or put it on PATH", 2)
    return found


KRINCONV = _find_krinconv()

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


def run(*args, cwd=None, **kwargs):
    return subprocess.run([KRINCONV, *map(str, args)], cwd=cwd, capture_output=True, text=True,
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
