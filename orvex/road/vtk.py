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


def write_vtk_xml(path: str | os.PathLike[str], kind: str, pieces: list[Piece], progress=None) -> None:
    """Writes `pieces` as a VTK XML file of type `kind` (PolyData, UnstructuredGrid).
    `progress`, a bar (tqdm-like),
    gets the file's bytes as its total and each stripe's."""
    xml, counts, parts, offset = [], [], [], 0
    xml.append('<?xml version="1.0"?>\n'
               f'<VTKFile type="{kind}" version="1.0" byte_order="LittleEndian" header_type="UInt64">\n'
               f"<{kind}>\n")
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
        parts.append(piece.blocked)
    xml.append(f'</{kind}>\n<AppendedData encoding="raw">\n_')
    head = "".join(xml).encode()
    if progress is not None:
        progress.total = offset
    with open(path, "wb") as out:
        fd = out.fileno()
        starts = iter(head_at + len(head) + _HEADER.itemsize for head_at, _ in counts)
        write_blocked(fd, [(blocked, [next(starts) for _ in blocked.columns]) for blocked in parts],
                      progress=progress)
        pwrite_all(fd, head, 0)
        for at, nbytes in counts:
            pwrite_all(fd, np.array(nbytes, _HEADER).tobytes(), len(head) + at)
            if progress is not None:
                progress.update(_HEADER.itemsize)
        pwrite_all(fd, b"\n</AppendedData>\n</VTKFile>\n", len(head) + offset)
