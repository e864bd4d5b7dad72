"""VTK XML files with raw appended binary data, written a block of rows at a time.

The XML part declares every array with its offset into the appended block;
the arrays follow as one 64-bit byte count each and then their raw
little-endian bytes. Each piece's arrays are made together, a block of rows at
a time, in threads (chunks.write_blocked), so no file is ever whole in memory.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from orvex.road.chunks import Blocked, pwrite_all, write_blocked

_VTK_TYPES = {np.dtype("<f4"): "Float32", np.dtype("<f8"): "Float64", np.dtype("<i8"): "Int64",
              np.dtype("<u8"): "UInt64", np.dtype("<i4"): "Int32", np.dtype("u1"): "UInt8", np.dtype("i1"): "Int8"}
_HEADER = np.dtype("<u8")
VTK_HEXAHEDRON = 12


@dataclass(frozen=True)
class DataArray:
    """One array of a piece: `per_row` tuples of `components` values of `dtype`
    for each of the piece's rows."""

    name: str
    dtype: np.dtype
    components: int
    per_row: int = 1


@dataclass(frozen=True)
class Piece:
    """A piece of `rows` rows: its XML attributes, its arrays by section
    (PointData, Points, ...), and `fill(a, b)`, which makes the values of rows
    a to b of every array in the order of the sections."""

    attributes: dict[str, int]
    sections: dict[str, tuple[str, list[DataArray]]]  # tag -> (extra XML attributes, arrays)
    rows: int
    fill: Callable[[int, int], Sequence[np.ndarray]]

    @property
    def arrays(self) -> list[DataArray]:
        return [array for _, arrays in self.sections.values() for array in arrays]

    @property
    def blocked(self) -> Blocked:
        return Blocked(self.rows, [(a.dtype, a.components * a.per_row) for a in self.arrays], self.fill)


def _prolog(kind: str) -> str:
    return ('<?xml version="1.0"?>\n'
            f'<VTKFile type="{kind}" version="1.0" byte_order="LittleEndian" header_type="UInt64">\n'
            f"<{kind}>\n")


def _epilog(kind: str) -> str:
    return f'</{kind}>\n<AppendedData encoding="raw">\n_'


_END = b"\n</AppendedData>\n</VTKFile>\n"


def _layout(pieces: Sequence[Piece], offset: int) -> tuple[str, list[tuple[int, int]], int]:
    """The XML of `pieces` whose arrays start at `offset` of the appended data,
    every array's (offset, bytes) there, and the offset after them."""
    xml, counts = [], []
    for piece in pieces:
        xml.append("<Piece " + " ".join(f'{k}="{v}"' for k, v in piece.attributes.items()) + ">\n")
        for tag, (extra, arrays) in piece.sections.items():
            xml.append(f"<{tag}{extra}>\n")
            for array in arrays:
                xml.append(f'<DataArray type="{_VTK_TYPES[array.dtype]}" Name="{array.name}" '
                           f'NumberOfComponents="{array.components}" format="appended" offset="{offset}"/>\n')
                nbytes = piece.rows * array.per_row * array.components * array.dtype.itemsize
                counts.append((offset, nbytes))
                offset += _HEADER.itemsize + nbytes
            xml.append(f"</{tag}>\n")
        xml.append("</Piece>\n")
    return "".join(xml), counts, offset


def _write_data(fd: int, pieces: Sequence[Piece], counts: list[tuple[int, int]], start: int, progress) -> None:
    """The pieces' arrays, each after its byte count, from byte `start` of the file on."""
    places = iter(start + at + _HEADER.itemsize for at, _ in counts)
    write_blocked(fd, [(piece.blocked, [next(places) for _ in piece.blocked.columns]) for piece in pieces],
                  progress=progress)
    for at, nbytes in counts:
        pwrite_all(fd, np.array(nbytes, _HEADER).tobytes(), start + at)
        if progress is not None:
            progress.update(_HEADER.itemsize)


def write_vtk_xml(path: str | os.PathLike[str], kind: str, pieces: list[Piece], progress=None) -> None:
    """Writes `pieces` as a VTK XML file of type `kind` (PolyData, UnstructuredGrid).
    `progress`, a bar (tqdm-like),
    gets the file's bytes as its total and each stripe's."""
    xml, counts, end = _layout(pieces, 0)
    head = (_prolog(kind) + xml + _epilog(kind)).encode()
    if progress is not None:
        progress.total = end
    with open(path, "wb") as out:
        fd = out.fileno()
        _write_data(fd, pieces, counts, len(head), progress)
        pwrite_all(fd, head, 0)
        pwrite_all(fd, _END, len(head) + end)


# Wider than any count or offset a file can hold.
_WIDEST = 10**19


class AppendedPieces:
    """A VTK XML file of type `kind` whose pieces come a few at a time, each
    written at once: at most `most` pieces, each laid out as `like` is (the
    same sections and arrays). Room for the XML that declares them is kept at
    the file's start and filled by `close`, padded with blanks."""

    def __init__(self, path: str | os.PathLike[str], kind: str, like: Piece, most: int):
        widest = Piece(dict.fromkeys(like.attributes, _WIDEST), like.sections, 0, like.fill)
        self.path, self.kind, self.most = path, kind, most
        self.room = len((_prolog(kind) + _epilog(kind)).encode()) + most * len(_layout([widest], _WIDEST)[0])
        self.xml: list[str] = []
        self.end = self.count = 0
        open(path, "wb").close()

    def add(self, pieces: Sequence[Piece]) -> None:
        """Writes `pieces` after those added before."""
        if self.count + len(pieces) > self.most:
            raise ValueError(f"{self.count + len(pieces)} pieces, room for {self.most}")
        xml, counts, end = _layout(pieces, self.end)
        with open(self.path, "r+b") as out:
            _write_data(out.fileno(), pieces, counts, self.room, None)
        self.xml.append(xml)
        self.end, self.count = end, self.count + len(pieces)

    def close(self) -> None:
        """Declares every piece added; the file is complete."""
        if self.count == 0:
            raise ValueError("a VTK file needs at least one piece")
        head = (_prolog(self.kind) + "".join(self.xml)).encode()
        tail = _epilog(self.kind).encode()
        with open(self.path, "r+b") as out:
            pwrite_all(out.fileno(), head + b" " * (self.room - len(head) - len(tail)) + tail, 0)
            pwrite_all(out.fileno(), _END, self.room + self.end)
