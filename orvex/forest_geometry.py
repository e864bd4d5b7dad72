"""Where the forest lies and how large its pieces are, in one place for every module.

Forest units are lattice cells of level 0: a root block is `block_size` units
along each edge, the domain runs from the origin to `domain_extent`. A forest's
(or a Frame's) `offset` and `scale` map forest units to the body's coordinates.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Protocol

import numpy as np

from orvex._zorvex.octree import PyForest


class Placed(Protocol):
    """A PyForest or a Frame: the body coordinates of the origin and the body
    length of one forest unit (one value, or one per axis)."""

    @property
    def offset(self) -> Sequence[float]: ...
    @property
    def scale(self) -> float | Sequence[float]: ...


class Gridded(Protocol):
    """A PyForest or a Frame: its root blocks along each axis and their edge."""

    @property
    def root_counts(self) -> Sequence[int]: ...
    @property
    def block_size(self) -> float: ...


def to_forest_units(placed: Placed, vertices: np.ndarray) -> np.ndarray:
    """Body coordinates to float32 forest units, C-contiguous; `to_body` maps back."""
    local = (np.asarray(vertices, np.float64) - placed.offset) / np.asarray(placed.scale, np.float64)
    return np.ascontiguousarray(local, dtype=np.float32)


def to_body(placed: Placed, points: np.ndarray) -> np.ndarray:
    """Forest units to the body's coordinates, in float32 in the order the
    forest's own OBJ export uses, so that every output lines up with blocks.obj."""
    # Frozen: the native OBJ export's arithmetic, offset + scale * p in float32;
    # nodes.vtp, nodes.npz and blocks.vtu line up with blocks.obj through it.
    offset = np.array(placed.offset, np.float32)
    scale = np.array(placed.scale, np.float32)
    return offset + scale * np.asarray(points, np.float32)


def domain_extent(gridded: Gridded) -> tuple[float, float, float]:
    """Upper corner of the domain in forest units (the lower one is the origin)."""
    x, y, z = (float(n * gridded.block_size) for n in gridded.root_counts)
    return x, y, z


def area_scale(placed: Placed) -> np.float32:
    """Body area of one forest unit squared; on a forest scaled alike along every axis."""
    sx, sy, sz = np.broadcast_to(np.array(placed.scale, np.float32), 3)
    if not sx == sy == sz:
        raise ValueError(f"the forest's scale {placed.scale} differs between axes: areas "
                         "have no single factor to the body's units")
    return sx * sx


def triangle_areas(corners: np.ndarray) -> np.ndarray:
    """Area of every triangle of `corners` (m, 3, 3), float64."""
    corners = np.asarray(corners, np.float64)
    return 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1)


@dataclass(frozen=True)
class ForestBlocks:
    """Every block of a forest as arrays, indexed by block index."""

    level: np.ndarray        # int32
    parent: np.ndarray       # int64, -1 for a root
    first_child: np.ndarray  # int64, -1 for a leaf
    corner: np.ndarray       # float64 (n, 3), minimum corner in root-block units

    @classmethod
    def of(cls, forest: PyForest) -> ForestBlocks:
        return cls(**forest.block_arrays())


def boxes(forest: PyForest, blocks: ForestBlocks, which) -> tuple[np.ndarray, np.ndarray]:
    """(lo, hi) corners of the blocks `which` (a slice or index array) in the
    body's coordinates, float32 (n, 3) each."""
    size = np.float32(forest.block_size)
    lo = blocks.corner[which].astype(np.float32)
    edge = (np.float32(0.5) ** blocks.level[which].astype(np.float32))[:, None]
    return to_body(forest, size * lo), to_body(forest, size * (lo + edge))
