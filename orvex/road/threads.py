"""The run's thread count: --threads, else ORVEX_THREADS, else every core. The
native library reads it once per process, at its first parallel loop."""

from __future__ import annotations

import os
from collections.abc import Callable

from orvex._zorvex.octree import thread_count


def use_threads(count: int | None, warn: Callable[[str], None]) -> None:
    """The native library of this process on `count` threads (None: as it
    is). Where it already settled on another count (an earlier run in the same
    interpreter), `warn` says so and the run goes on with that count: any count
    gives the same files."""
    if count is None:
        return
    os.environ["ORVEX_THREADS"] = str(count)
    settled = thread_count()
    if settled != count:
        warn(f"--threads {count}: this process's native library already works on {settled} threads "
             "(it reads the count once); the run goes on with them")
