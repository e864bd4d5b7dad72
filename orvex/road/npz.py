"""A `.npz` file of named columns, written a block of rows at a time into every column.

`np.load` reads it as any `.npz`; `pandas.DataFrame(dict(np.load(path)))`
makes a table of it, since every column has one value per row. Each column is a
stored (uncompressed) zip member `name.npy` with zip64 sizes, laid out as
Python's zipfile lays out members it opens for writing with force_zip64, so
every member's place follows from the column lengths alone: the columns are
written in threads into their places, the zip records once the CRCs are known.
"""

from __future__ import annotations

import io
import os
import struct
import sys
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from numpy.lib import format as npy

from orvex.road.chunks import Blocked, copy_range, crc32_combine, pwrite_all, write_blocked

_LOCAL = struct.Struct("<4s2B4HL2L2H")
_SIZES = struct.Struct("<HHQQ")  # the zip64 extra field of a local header
_CENTRAL = struct.Struct("<4s4B4HL2L5H2L")
_END64 = struct.Struct("<4sQ2H2L4Q")
_LOCATOR = struct.Struct("<4sLQL")
_END = struct.Struct("<4s4H2LH")
_LIMIT = (1 << 31) - 1         # beyond it a size or an offset goes into a zip64 field
_MEMBERS_LIMIT = (1 << 16) - 1
_VERSION = 45                  # zip64
_SYSTEM = 0 if sys.platform == "win32" else 3
_MODE = 0o600 << 16            # rw-------, as zipfile gives a member it writes
# Every member dated 1980-01-01 00:00 (as MS-DOS time and date): the same bytes from every run.
_TIME, _DATE = 0, 1 << 5 | 1


def _npy_header(dtype: np.dtype, rows: int) -> bytes:
    out = io.BytesIO()
    npy.write_array_header_1_0(out, {"descr": npy.dtype_to_descr(dtype), "fortran_order": False,
                                     "shape": (rows,)})
    return out.getvalue()


@dataclass(frozen=True)
class _Member:
    filename: bytes
    header: bytes  # the .npy header
    size: int      # header and data
    start: int     # of the local header

    @property
    def data(self) -> int:
        """Where the column's values begin."""
        return self.start + _LOCAL.size + len(self.filename) + _SIZES.size + len(self.header)


def _members(names: Sequence[str], dtypes: Sequence[np.dtype], rows: int) -> tuple[list[_Member], int]:
    """Every column's member, and where the central directory begins."""
    members, offset = [], 0
    for name, dtype in zip(names, dtypes):
        filename = f"{name}.npy".encode()
        header = _npy_header(dtype, rows)
        size = len(header) + rows * dtype.itemsize
        members.append(_Member(filename, header, size, offset))
        offset += _LOCAL.size + len(filename) + _SIZES.size + size
    return members, offset


def _write_records(fd: int, members: list[_Member], crcs: Sequence[int], offset: int) -> None:
    """The zip records around the columns' values, whose CRC-32s are `crcs`."""
    central = []
    for m, crc in zip(members, crcs):
        crc = crc32_combine(zlib.crc32(m.header), crc, m.size - len(m.header))
        size, start = m.size, m.start
        pwrite_all(fd, _LOCAL.pack(b"PK\003\004", _VERSION, 0, 0, 0, _TIME, _DATE, crc, 0xFFFFFFFF,
                                   0xFFFFFFFF, len(m.filename), _SIZES.size)
                   + m.filename + _SIZES.pack(1, _SIZES.size - 4, size, size) + m.header, start)
        large = [size, size] if size > _LIMIT else []
        large += [start] if start > _LIMIT else []
        extra = struct.pack(f"<HH{len(large)}Q", 1, 8 * len(large), *large) if large else b""
        central.append(_CENTRAL.pack(
            b"PK\001\002", _VERSION, _SYSTEM, _VERSION, 0, 0, 0, _TIME, _DATE, crc,
            0xFFFFFFFF if size > _LIMIT else size, 0xFFFFFFFF if size > _LIMIT else size,
            len(m.filename), len(extra), 0, 0, 0, _MODE, 0xFFFFFFFF if start > _LIMIT else start)
            + m.filename + extra)
    directory = b"".join(central)
    count, length = len(members), len(directory)
    end = b""
    if count > _MEMBERS_LIMIT or offset > _LIMIT or length > _LIMIT:
        end = (_END64.pack(b"PK\x06\x06", _END64.size - 12, _VERSION, _VERSION, 0, 0, count, count, length, offset)
               + _LOCATOR.pack(b"PK\x06\x07", 0, offset + length, 1))
        count, length, offset_field = min(count, 0xFFFF), min(length, 0xFFFFFFFF), min(offset, 0xFFFFFFFF)
    else:
        offset_field = offset
    pwrite_all(fd, directory + end + _END.pack(b"PK\005\006", 0, 0, count, count, length, offset_field, 0), offset)


def write_columns(path: str | os.PathLike[str], names: Sequence[str], blocked: Blocked) -> None:
    """Writes column i of `blocked` (one value per row) as `names[i].npy`."""
    assert len(names) == len(blocked.columns) and all(per_row == 1 for _, per_row in blocked.columns)
    members, offset = _members(names, [dtype for dtype, _ in blocked.columns], blocked.rows)
    with open(path, "wb") as out:
        fd = out.fileno()
        crcs = write_blocked(fd, [(blocked, [m.data for m in members])], crc=True)[0]
        _write_records(fd, members, crcs, offset)


class SpooledColumns:
    """The same file as write_columns, its rows given a part at a time: each
    part's columns are written into a file of their own beside `path` at once,
    and copied into place by `close`, the CRC-32s combined."""

    def __init__(self, path: str | os.PathLike[str], names: Sequence[str], dtypes: Sequence[np.dtype]):
        self.path, self.names, self.dtypes = Path(path), list(names), list(dtypes)
        self.parts: list[tuple[Path, int, list[int]]] = []  # file, rows, CRC-32 of each column

    def add(self, blocked: Blocked) -> None:
        """The rows of `blocked` after those added before."""
        assert [dtype for dtype, _ in blocked.columns] == self.dtypes
        part = self.path.with_name(f".{self.path.name}.{len(self.parts)}")
        with open(part, "wb") as out:
            crcs = write_blocked(out.fileno(), [(blocked, self._places(blocked.rows))], crc=True)[0]
        self.parts.append((part, blocked.rows, crcs))

    def _places(self, rows: int) -> list[int]:
        return list(np.cumsum([0] + [rows * dtype.itemsize for dtype in self.dtypes[:-1]]))

    def close(self) -> None:
        """The .npz of every part's rows, in order; the parts' files removed."""
        rows = sum(n for _, n, _ in self.parts)
        members, offset = _members(self.names, self.dtypes, rows)
        crcs = [0] * len(members)
        with open(self.path, "wb") as out:
            fd = out.fileno()
            done = 0
            for part, n, part_crcs in self.parts:
                with open(part, "rb") as source:
                    for i, (m, dtype, at) in enumerate(zip(members, self.dtypes, self._places(n))):
                        copy_range(source.fileno(), fd, n * dtype.itemsize, at, m.data + done * dtype.itemsize)
                        crcs[i] = crc32_combine(crcs[i], part_crcs[i], n * dtype.itemsize)
                part.unlink()
                done += n
            _write_records(fd, members, crcs, offset)
        self.parts = []
