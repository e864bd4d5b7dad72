"""Arrays made and written a chunk at a time, so outputs add no copy of the nodes."""

from __future__ import annotations

from collections.abc import Callable, Iterable

import numpy as np

CHUNK = 1 << 20  # rows per chunk: tens of megabytes of temporaries at most

Chunks = Callable[[], Iterable[np.ndarray]]


def chunked(n: int, size: int, make: Callable[[int, int], np.ndarray]) -> Chunks:
    """chunks() of an array of n rows made `size` rows at a time by make(start, stop)."""
    def chunks():
        for start in range(0, n, size):
            yield make(start, min(n, start + size))
    return chunks
