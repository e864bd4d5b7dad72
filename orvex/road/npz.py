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

import numpy as np
from numpy.lib import format as npy

from orvex.road.chunks import Blocked, crc32_combine, pwrite_all, write_blocked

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


def write_columns(path: str | os.PathLike[str], names: Sequence[str], blocked: Blocked) -> None:
    """Writes column i of `blocked` (one value per row) as `names[i].npy`."""
    assert len(names) == len(blocked.columns) and all(per_row == 1 for _, per_row in blocked.columns)
    members, offset = [], 0
    for name, (dtype, _) in zip(names, blocked.columns):
        filename = f"{name}.npy".encode()
        header = _npy_header(dtype, blocked.rows)
        size = len(header) + blocked.rows * dtype.itemsize
        members.append((filename, header, size, offset))
        offset += _LOCAL.size + len(filename) + _SIZES.size + size
    columns = [start + _LOCAL.size + len(filename) + _SIZES.size + len(header)
               for filename, header, _, start in members]
    with open(path, "wb") as out:
        fd = out.fileno()
        crcs = write_blocked(fd, [(blocked, columns)], crc=True)[0]
        central = []
        for i, ((filename, header, size, start), crc) in enumerate(zip(members, crcs)):
            crc = crc32_combine(zlib.crc32(header), crc, blocked.nbytes(i))
            pwrite_all(fd, _LOCAL.pack(b"PK\003\004", _VERSION, 0, 0, 0, _TIME, _DATE, crc, 0xFFFFFFFF,
                                       0xFFFFFFFF, len(filename), _SIZES.size)
                       + filename + _SIZES.pack(1, _SIZES.size - 4, size, size) + header, start)
            large = [size, size] if size > _LIMIT else []
            large += [start] if start > _LIMIT else []
            extra = struct.pack(f"<HH{len(large)}Q", 1, 8 * len(large), *large) if large else b""
            central.append(_CENTRAL.pack(
                b"PK\001\002", _VERSION, _SYSTEM, _VERSION, 0, 0, 0, _TIME, _DATE, crc,
                0xFFFFFFFF if size > _LIMIT else size, 0xFFFFFFFF if size > _LIMIT else size,
                len(filename), len(extra), 0, 0, 0, _MODE, 0xFFFFFFFF if start > _LIMIT else start)
                + filename + extra)
        directory = b"".join(central)
        count, length = len(members), len(directory)
        end = b""
        if count > _MEMBERS_LIMIT or offset > _LIMIT or length > _LIMIT:
            end = (_END64.pack(b"PK\x06\x06", _END64.size - 12, _VERSION, _VERSION, 0, 0, count, count, length,
                               offset)
                   + _LOCATOR.pack(b"PK\x06\x07", 0, offset + length, 1))
            count, length, offset_field = min(count, 0xFFFF), min(length, 0xFFFFFFFF), min(offset, 0xFFFFFFFF)
        else:
            offset_field = offset
        pwrite_all(fd, directory + end + _END.pack(b"PK\005\006", 0, 0, count, count, length, offset_field, 0),
                   offset)
