"""Reading `.krin` geometry files into numpy arrays.

A `.krin` file is a YAML document: `version`, `geometry` with the base64 text
of the vertex and triangle payloads, and `surfaces` mapping each surface name
to the base64 text of its triangle indices. Payloads are little-endian
records without header: 12 bytes per vertex (three f32), 12 bytes per
triangle (three u32 vertex indices), 4 bytes per surface entry (one u32
triangle index).
"""

from __future__ import annotations

import base64
import binascii
import importlib.metadata
import io
import os
from collections.abc import Mapping
from typing import Any

import numpy as np
import numpy.typing as npt
import yaml

from krin.errors import KrinFormatError
from krin.layout import scan
from krin.loader import StrictLoader, quote

__all__ = ["KrinFormatError", "KrinGeometry"]

# This distribution's version (its one source is project(VERSION) in CMakeLists.txt);
# the format version krinconv writes is "v" and that.
VERSION = importlib.metadata.version("orvex")
FORMAT_VERSION = "v" + VERSION

# Longest message text of a YAML or value error passed on.
_MAX_REASON = 300


def _decode_payload(text: object, what: str, record_size: int) -> bytes:
    if not isinstance(text, str):
        raise KrinFormatError(f"{what} must be a base64 string, not {type(text).__name__}")
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as e:
        raise KrinFormatError(f"{what} is not valid base64: {e}") from None
    if len(data) % record_size:
        raise KrinFormatError(
            f"{what} payload has {len(data)} bytes, not a whole number of "
            f"{record_size}-byte records"
        )
    return data


def _records(data: bytes, dtype: str, width: int | None) -> np.ndarray:
    values: np.ndarray = np.frombuffer(data, dtype=dtype)
    if width is not None:
        values = values.reshape(-1, width)
    # A native-order, writable copy: callers hand these arrays to native code.
    return values.astype(np.dtype(dtype).newbyteorder("="))


def _field(doc: Mapping[Any, Any], key: str, where: str) -> Any:
    if key not in doc:
        raise KrinFormatError(f"{where} has no {key!r} entry")
    return doc[key]


class KrinGeometry:
    """One body surface: vertices, triangles and named surfaces.

    `vertices` is float32 of shape (N, 3), `triangles` uint32 of shape (M, 3)
    with every index below N, and `surfaces` maps each name to a uint32 array
    of triangle indices below M. The constructor checks exactly that.
    """

    def __init__(self, vertices: npt.ArrayLike, triangles: npt.ArrayLike, surfaces: Mapping[str, npt.ArrayLike],
                 version: str = FORMAT_VERSION) -> None:
        self.version = version
        self.vertices = np.ascontiguousarray(vertices, dtype=np.float32)
        self.triangles = np.ascontiguousarray(triangles, dtype=np.uint32)
        if self.vertices.ndim != 2 or self.vertices.shape[1] != 3:
            raise KrinFormatError(f"vertices must have shape (N, 3), not {self.vertices.shape}")
        if self.triangles.ndim != 2 or self.triangles.shape[1] != 3:
            raise KrinFormatError(f"triangles must have shape (M, 3), not {self.triangles.shape}")
        n_vertices, n_triangles = len(self.vertices), len(self.triangles)
        if self.triangles.size and int(self.triangles.max()) >= n_vertices:
            bad = int(np.argmax(self.triangles.max(axis=1) >= n_vertices))
            raise KrinFormatError(
                f"triangle {bad} refers to vertex {int(self.triangles[bad].max())}, "
                f"but there are only {n_vertices} vertices"
            )
        self.surfaces: dict[str, np.ndarray] = {}
        for name, indices in surfaces.items():
            if not isinstance(name, str):
                raise KrinFormatError(f"surface name {quote(name)} is not a string")
            indices = np.ascontiguousarray(indices, dtype=np.uint32)
            if indices.ndim != 1:
                raise KrinFormatError(f"surface {quote(name)} must be a 1-D index array")
            if indices.size and int(indices.max()) >= n_triangles:
                raise KrinFormatError(
                    f"surface {quote(name)} refers to triangle {int(indices.max())}, "
                    f"but there are only {n_triangles} triangles"
                )
            self.surfaces[name] = indices

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> KrinGeometry:
        """Read a `.krin` file. Raises OSError when it cannot be read and
        KrinFormatError (a ValueError) naming the file when it is malformed."""
        with open(path, "rb") as stream:
            data = stream.read()
        name = os.fspath(path)
        try:
            fast = scan(data)
            if fast is not None:
                version, vertices, triangles, surfaces = fast
                return cls(vertices, triangles, surfaces, version)
            return cls._from_document(yaml.load(_named_stream(data, name), Loader=StrictLoader))
        except KrinFormatError as e:
            raise KrinFormatError(f"{name}: {e}") from None
        except yaml.YAMLError as e:
            raise KrinFormatError(f"{name}: not a YAML document: {_clip(str(e))}") from None
        except (ValueError, TypeError, RecursionError) as e:
            # Values the YAML types refuse, such as a date of month 13 or an integer
            # of thousands of digits.
            raise KrinFormatError(f"{name}: not a .krin document: {_clip(str(e))}") from None

    @classmethod
    def _from_document(cls, doc: object) -> KrinGeometry:
        if not isinstance(doc, Mapping):
            raise KrinFormatError("the document is not a mapping")
        version = _field(doc, "version", "the document")
        if not isinstance(version, str):
            raise KrinFormatError(f"version must be a string, not {quote(version)}")
        geometry = _field(doc, "geometry", "the document")
        if not isinstance(geometry, Mapping):
            raise KrinFormatError("geometry must be a mapping")
        surfaces = _field(doc, "surfaces", "the document")
        if not isinstance(surfaces, Mapping):
            raise KrinFormatError("surfaces must be a mapping")
        vertices = _decode_payload(_field(geometry, "vertices", "geometry"), "geometry.vertices", 12)
        triangles = _decode_payload(_field(geometry, "triangles", "geometry"), "geometry.triangles", 12)
        named: dict[str, np.ndarray] = {}
        for name, text in surfaces.items():
            named[name] = _records(_decode_payload(text, f"surface {quote(name)}", 4), "<u4", None)
        return cls(_records(vertices, "<f4", 3), _records(triangles, "<u4", 3), named, version)

    def __repr__(self) -> str:
        return (
            f"KrinGeometry({self.version}: {len(self.vertices)} vertices, "
            f"{len(self.triangles)} triangles, {len(self.surfaces)} surfaces)"
        )


def _named_stream(data: bytes, name: str) -> io.BytesIO:
    """`data` as a stream whose name the YAML error marks quote."""
    stream = io.BytesIO(data)
    stream.name = name
    return stream


def _clip(text: str) -> str:
    return text if len(text) <= _MAX_REASON else text[:_MAX_REASON] + "..."
