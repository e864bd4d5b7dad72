"""Block boxes and node positions in the body's coordinates."""

from __future__ import annotations

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.partition import ForestBlocks


def to_body(forest: PyForest, points: np.ndarray) -> np.ndarray:
    """Forest units to the body's coordinates, in float32 in the order the
    forest's own OBJ export uses, so that every output lines up with blocks.obj."""
    offset = np.array(forest.offset, np.float32)
    scale = np.array(forest.scale, np.float32)
    return offset + scale * np.asarray(points, np.float32)


def boxes(forest: PyForest, blocks: ForestBlocks, which) -> tuple[np.ndarray, np.ndarray]:
    """(lo, hi) corners of the blocks `which` (a slice or index array) in the
    body's coordinates, float32 (n, 3) each."""
    size = np.float32(forest.block_size)
    lo = blocks.corner[which].astype(np.float32)
    edge = (np.float32(0.5) ** blocks.level[which].astype(np.float32))[:, None]
    return to_body(forest, size * lo), to_body(forest, size * (lo + edge))
