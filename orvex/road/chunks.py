"""Arrays made and written a block of rows at a time, so outputs add no copy of the nodes.

A file's columns sit at offsets known before the first byte. Stripes of rows
go to threads; a thread makes every column of a block of rows in one pass over
the rows, while they are in cache, into the stripe's buffer, and the caller
writes each stripe's columns at their places. Where a byte lands never depends
on the thread count.
"""

from __future__ import annotations

import errno
import functools
import os
import zlib
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np

from orvex._zorvex.octree import thread_count

CHUNK = 1 << 20  # rows per chunk: tens of megabytes of temporaries at most
BLOCK = 32768    # rows per block: 4 MB of node records, in the shared cache while each column is taken
STRIPE = 2       # blocks per thread's task, written at once
# Beyond this the threads wait for the interpreter's lock more than they work.
MAX_THREADS = 4


@dataclass(frozen=True)
class Blocked:
    """`rows` rows of columns; `fill(a, b)` makes every column's values of rows
    a to b, in order: column i holds `columns[i] = (dtype, per_row)` values per row."""

    rows: int
    columns: Sequence[tuple[np.dtype, int]]
    fill: Callable[[int, int], Sequence[np.ndarray]]

    def nbytes(self, i: int) -> int:
        """Bytes of column i."""
        dtype, per_row = self.columns[i]
        return self.rows * per_row * dtype.itemsize


def threads() -> int:
    """The threads writers use: MAX_THREADS, or fewer when the run has fewer."""
    return min(MAX_THREADS, thread_count())


def pwrite_all(fd: int, data, offset: int) -> None:
    """All of `data` at `offset` of the open file `fd`."""
    view = memoryview(data).cast("B")
    while view:
        done = os.pwrite(fd, view, offset)
        if done == 0:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        view, offset = view[done:], offset + done


def copy_range(source: int, target: int, count: int, source_at: int, target_at: int) -> None:
    """`count` bytes from `source_at` of the open file `source` to `target_at` of
    `target`, within the kernel where it can (no copy through this process)."""
    while count:
        try:
            done = os.copy_file_range(source, target, min(count, _COPY), source_at, target_at)
        except OSError as e:
            if e.errno not in (errno.EXDEV, errno.ENOSYS, errno.EOPNOTSUPP, errno.EINVAL):
                raise
            done = 0
            data = os.pread(source, min(count, _COPY), source_at)
            if data:
                pwrite_all(target, data, target_at)
                done = len(data)
        if done == 0:
            raise OSError(errno.EIO, f"{count} bytes short of the end of the file copied")
        count, source_at, target_at = count - done, source_at + done, target_at + done


_COPY = 1 << 26  # bytes copied per call: a bounded buffer where the kernel cannot copy


def write_blocked(fd: int, parts: Sequence[tuple[Blocked, Sequence[int]]], crc: bool = False,
                  progress=None) -> list[list[int]]:
    """Writes each (blocked, offsets) part's column i at byte offsets[i] of `fd`.
    Threads fill stripes of rows into buffers of their own, and this thread
    writes them in order: the kernel takes one file's writes one at a time.
    With `crc`, returns every column's CRC-32 (zlib's) by part, else zeros.
    `progress`, a bar (tqdm-like), gets each stripe's bytes."""
    rows = BLOCK * STRIPE
    stripes = [(p, a, min(a + rows, blocked.rows))
               for p, (blocked, _) in enumerate(parts) for a in range(0, blocked.rows, rows)]
    widths = [[per_row * dtype.itemsize for dtype, per_row in blocked.columns] for blocked, _ in parts]
    # Every stripe in flight has a buffer, touched once and reused.
    buffers = [np.empty(rows * max(map(sum, widths)), np.uint8)
               for _ in range(min(len(stripes), threads() + 2))]

    def fill(p: int, start: int, stop: int, buffer: np.ndarray) -> tuple[list[np.ndarray], list[int]]:
        blocked = parts[p][0]
        places = np.cumsum([0] + [rows * w for w in widths[p]])
        views = [buffer[at:at + (stop - start) * w].view(dtype)
                 for at, w, (dtype, _) in zip(places, widths[p], blocked.columns)]
        for a in range(start, stop, BLOCK):
            b = min(a + BLOCK, stop)
            for i, values in enumerate(blocked.fill(a, b)):
                per_row = blocked.columns[i][1]
                if np.size(values) != (b - a) * per_row:
                    raise RuntimeError(f"column {i} of rows {a} to {b}: {np.size(values)} values, "
                                       f"{(b - a) * per_row} declared")
                into = views[i][(a - start) * per_row:(b - start) * per_row]
                np.copyto(into.reshape(np.shape(values)), values, casting="unsafe")
        return views, [zlib.crc32(view) for view in views] if crc else []

    result = [[0] * len(offsets) for _, offsets in parts]
    with ThreadPoolExecutor(threads()) as pool:
        filled = [pool.submit(fill, *stripe, buffer) for stripe, buffer in zip(stripes, buffers)]
        try:
            for k, (p, start, stop) in enumerate(stripes):
                views, crcs = filled[k].result()
                for view, offset, w in zip(views, parts[p][1], widths[p]):
                    pwrite_all(fd, view, offset + start * w)
                if crc:
                    result[p] = [crc32_combine(before, after, (stop - start) * w)
                                 for before, after, w in zip(result[p], crcs, widths[p])]
                if progress is not None:
                    progress.update(sum(view.nbytes for view in views))
                if k + len(buffers) < len(stripes):
                    filled.append(pool.submit(fill, *stripes[k + len(buffers)], buffers[k % len(buffers)]))
        finally:
            for future in filled:
                future.cancel()
    return result


# The zip CRC-32 is a remainder modulo this polynomial, its bits reversed.
_POLY = 0xEDB88320


def _times(a: int, b: int) -> int:
    """a * b modulo the polynomial, both bit-reversed."""
    product = 0
    for bit in range(31, -1, -1):
        if a >> bit & 1:
            product ^= b
        b = (b >> 1) ^ _POLY if b & 1 else b >> 1
    return product


# x^(2^k) modulo the polynomial.
_SQUARES = [1 << 30]
for _ in range(63):
    _SQUARES.append(_times(_SQUARES[-1], _SQUARES[-1]))


@functools.cache
def _zeros(length: int) -> int:
    """x^(8 length) modulo the polynomial: what `length` zero bytes do to a CRC."""
    power, k = 1 << 31, 3  # x^0; a byte is x^8 = x^(2^3)
    while length:
        if length & 1:
            power = _times(_SQUARES[k], power)
        length >>= 1
        k += 1
    return power


def crc32_combine(first: int, second: int, length: int) -> int:
    """The CRC-32 of A + B from `first` of A, `second` of B and B's `length` in bytes."""
    return _times(_zeros(length), first) ^ second
