"""A `.npz` file of named columns, written column by column in chunks.

`np.load` reads it as any `.npz`; `pandas.DataFrame(dict(np.load(path)))`
makes a table of it, since every column has one value per row.
"""

from __future__ import annotations

import zipfile
from collections.abc import Iterable
from pathlib import Path

import numpy as np
import numpy.typing as npt
from numpy.lib import format as npy

from orvex.road.chunks import Chunks


def write_columns(path: Path, rows: int,
                  columns: Iterable[tuple[str, npt.DTypeLike, Chunks]]) -> None:
    """Writes each (name, dtype, chunks) column as `name.npy` of `rows` values."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        for name, dtype, chunks in columns:
            with archive.open(f"{name}.npy", "w", force_zip64=True) as out:
                npy.write_array_header_1_0(out, {"descr": npy.dtype_to_descr(np.dtype(dtype)),
                                                 "fortran_order": False, "shape": (rows,)})
                written = 0
                for chunk in chunks():
                    data = np.ascontiguousarray(chunk, dtype=dtype)
                    out.write(memoryview(data).cast("B"))
                    written += len(data)
                if written != rows:
                    raise RuntimeError(f"{name}: {written} values written, {rows} declared")
