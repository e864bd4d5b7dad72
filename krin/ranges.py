"""A `.krin` file's vertices, and its triangles read a range of rows at a time.

In krinconv's layout the triangles are one base64 line, and a triangle's 12
bytes are exactly 16 characters: rows start..stop are the characters 16 start
to 16 stop of that line, which decode on their own. A reader therefore holds
the rows it asked for and never the whole payload. A file in another layout,
or one whose text does not decode, is read whole by KrinGeometry, which gives
the same rows or the detailed error.

Only the vertices and the triangles are read and checked; the surfaces are not.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import BinaryIO

import numpy as np

from krin import _base64
from krin.errors import KrinFormatError
from krin.geometry import KrinGeometry
from krin.layout import _payload, _scalar

__all__ = ["KrinRanges"]

_ROW_TEXT = 16  # base64 characters of one triangle
_BLOCK = 1 << 20  # bytes read at a time while looking for a line's end
# Every character a long YAML integer or float can be made of: a payload of
# only these might not read as a string, so such a file is read whole.
_NUMERIC = b"0123456789abcdefABCDEFoOxX_+-.:"


class KrinRanges:
    """`vertices` (float32, (N, 3)), `n_triangles` and `triangles(start, stop)`,
    the uint32 rows start..stop of the triangles, each index below N."""

    def __init__(self, vertices: np.ndarray, n_triangles: int, name: str,
                 path: str | None = None, offset: int = 0,
                 whole: KrinGeometry | None = None):
        # Made by from_file or of: with `path`, the triangles' text starts at
        # byte `offset` of that file; else `whole` holds them.
        self.vertices, self.n_triangles, self.name = vertices, n_triangles, name
        self._path, self._offset, self._whole = path, offset, whole

    @classmethod
    def of(cls, geometry: KrinGeometry, name: str = "geometry") -> KrinRanges:
        """The ranges of a geometry already in memory."""
        return cls(geometry.vertices, len(geometry.triangles), name, whole=geometry)

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> KrinRanges:
        """Open a `.krin` file. Raises OSError when it cannot be read and
        KrinFormatError naming the file when its vertices or triangles are
        malformed (later, from `triangles`, for a row that a quick look at the
        file could not check)."""
        name = os.fspath(path)
        with open(path, "rb") as stream:
            found = _find_payloads(stream)
            if found is not None:
                vertices_text, triangles_at, triangles_size = found
                vertices = _payload(memoryview(vertices_text), "<f4", 3)
                if vertices is not None and triangles_size % _ROW_TEXT == 0:
                    return cls(vertices, triangles_size // _ROW_TEXT, name, name, triangles_at)
        return cls.of(KrinGeometry.from_file(path), name)

    def triangles(self, start: int, stop: int) -> np.ndarray:
        """Rows start..stop (clipped to 0..n_triangles) of the triangles."""
        start, stop = max(0, start), min(self.n_triangles, stop)
        stop = max(start, stop)
        if self._whole is not None:
            return self._whole.triangles[start:stop]
        with open(self._path, "rb") as stream:  # type: ignore[arg-type]
            stream.seek(self._offset + start * _ROW_TEXT)
            text = stream.read((stop - start) * _ROW_TEXT)
        rows = np.empty((stop - start, 3), dtype="<u4")
        if len(text) != rows.nbytes // 3 * 4 or not _base64.decode_into(text, rows):
            # Not what the quick look saw: the whole reader says why, or reads it.
            self._whole = KrinGeometry.from_file(self._path)  # type: ignore[arg-type]
            return self.triangles(start, stop)
        rows = rows.astype(rows.dtype.newbyteorder("="), copy=False)
        if rows.size and int(rows.max()) >= len(self.vertices):
            bad = int(np.argmax(rows.max(axis=1) >= len(self.vertices)))
            raise KrinFormatError(
                f"{self.name}: triangle {start + bad} refers to vertex {int(rows[bad].max())}, "
                f"but there are only {len(self.vertices)} vertices")
        return rows

    def chunks(self, rows: int) -> Iterator[tuple[int, np.ndarray]]:
        """(start, triangles(start, start + rows)) over all the triangles."""
        for start in range(0, self.n_triangles, rows):
            yield start, self.triangles(start, start + rows)


def _find_payloads(stream: BinaryIO) -> tuple[bytes, int, int] | None:
    """The vertices' text and where the triangles' text starts and how long it
    is, in a file laid out as krinconv writes it; else None."""
    version = _line(stream, b"version: ")
    if version is None or _scalar(version) is None or _line(stream, b"geometry:") != b"":
        return None
    vertices = _line(stream, b"  vertices: ")
    if vertices is None or stream.read(len(b"  triangles: ")) != b"  triangles: ":
        return None
    start = stream.tell()
    size, numeric = 0, True
    while True:
        block = stream.read(_BLOCK)
        end = block.find(b"\n")
        text = block if end < 0 else block[:end]
        numeric = numeric and not text.translate(None, _NUMERIC)
        size += len(text)
        if end >= 0:
            return None if numeric or size == 0 else (vertices, start, size)
        if not block:
            return None


def _line(stream: BinaryIO, key: bytes) -> bytes | None:
    """The rest of the next line when it starts with `key`, else None."""
    line: bytes = stream.readline()
    if not line.endswith(b"\n") or not line.startswith(key):
        return None
    return line[len(key):-1]
