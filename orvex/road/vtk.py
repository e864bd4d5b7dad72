"""VTK XML files with raw appended binary data, written in chunks.

The XML part declares every array with its offset into the appended block;
the arrays follow as one 64-bit byte count each and then their raw
little-endian bytes, produced chunk by chunk, so no file is ever whole in
memory.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from orvex.road.chunks import Chunks

_VTK_TYPES = {np.dtype("<f4"): "Float32", np.dtype("<f8"): "Float64", np.dtype("<i8"): "Int64",
              np.dtype("<u8"): "UInt64", np.dtype("<i4"): "Int32", np.dtype("u1"): "UInt8", np.dtype("i1"): "Int8"}
_HEADER = np.dtype("<u8")
VTK_HEXAHEDRON = 12


@dataclass(frozen=True)
class DataArray:
    """One array of a file: `count` tuples of `components` values of `dtype`,
    whose bytes `chunks()` yields as arrays in order."""

    name: str
    dtype: np.dtype
    components: int
    count: int
    chunks: Chunks

    @property
    def nbytes(self) -> int:
        return self.count * self.components * self.dtype.itemsize


@dataclass(frozen=True)
class Piece:
    """A piece: its XML attributes and its arrays by section (PointData, Points, ...)."""

    attributes: dict[str, int]
    sections: dict[str, tuple[str, list[DataArray]]]  # tag -> (extra XML attributes, arrays)


def write_vtk_xml(path: Path, kind: str, pieces: list[Piece], progress=None) -> None:
    """Writes `pieces` as a VTK XML file of type `kind` (PolyData, UnstructuredGrid).
    `progress`, a bar (tqdm-like), gets the file's bytes as its total and each chunk's."""
    xml, order, offset = [], [], 0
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
                order.append(array)
                offset += _HEADER.itemsize + array.nbytes
            xml.append(f"</{tag}>\n")
        xml.append("</Piece>\n")
    xml.append(f'</{kind}>\n<AppendedData encoding="raw">\n_')
    if progress is not None:
        progress.total = offset
    with open(path, "wb") as out:
        out.write("".join(xml).encode())
        for array in order:
            out.write(np.array(array.nbytes, _HEADER).tobytes())
            written = 0
            for chunk in array.chunks():
                data = np.ascontiguousarray(chunk, dtype=array.dtype)
                out.write(memoryview(data).cast("B"))
                written += data.nbytes
                if progress is not None:
                    progress.update(data.nbytes)
            if written != array.nbytes:
                raise RuntimeError(f"{array.name}: {written} bytes written, {array.nbytes} declared")
        out.write(b"\n</AppendedData>\n</VTKFile>\n")

