"""Where the forest lies and how large its pieces are, in one place for every module.

Forest units are lattice cells of level 0: a root block is `block_size` units
along each edge, the domain runs from the origin to `domain_extent`. A forest's
(or a Frame's) `offset` and `scale` map forest units to the body's coordinates.

The lattice's cells are cubes: this layer keeps one scale for every axis (a
Frame's `scale`); a forest's per-axis `scale` becomes that one value in
`uniform_scale`, which refuses a forest stretched along an axis.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Protocol

import numpy as np

from orvex._zorvex.octree import PyForest


class Placed(Protocol):
    """A PyForest or a Frame: the body coordinates of the origin and the body
    length of one forest unit (a Frame's one value, a forest's one per axis)."""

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


def uniform_scale(placed: Placed) -> float:
    """The body length of one forest unit, alike along every axis."""
    scale = placed.scale
    if isinstance(scale, int | float | np.floating):
        return float(scale)
    sx, sy, sz = map(float, scale)
    if not sx == sy == sz:
        raise ValueError(f"the forest's scale {tuple(scale)} differs between axes: lattice cells are cubes, "
                         "so this layer takes forests scaled alike along every axis")
    return sx


def to_forest_units(placed: Placed, vertices: np.ndarray) -> np.ndarray:
    """Body coordinates (N, 3) to float32 forest units, C-contiguous; `to_body`
    maps back. Computed in float64 and rounded once."""
    local = (np.asarray(vertices, np.float64) - np.asarray(placed.offset, np.float64)) / uniform_scale(placed)
    return np.ascontiguousarray(local, dtype=np.float32)


def to_body(placed: Placed, points: np.ndarray) -> np.ndarray:
    """Forest units (N, 3) to float32 body coordinates, the inverse of
    `to_forest_units` up to float32 rounding, in the order the forest's own OBJ
    export uses, so that every output lines up with blocks.obj."""
    # Frozen: the native OBJ export's arithmetic, offset + scale * p in float32;
    # nodes.vtp, nodes.npz and blocks.vtu line up with blocks.obj through it.
    offset = np.array(placed.offset, np.float32)
    scale = np.float32(uniform_scale(placed))
    return offset + scale * np.asarray(points, np.float32)


def domain_extent(gridded: Gridded) -> tuple[float, float, float]:
    """Upper corner of the domain in forest units (the lower one is the origin)."""
    x, y, z = (float(n * gridded.block_size) for n in gridded.root_counts)
    return x, y, z


def area_scale(placed: Placed) -> np.float32:
    """Body area of one forest unit squared: a node's `area` times it is in the
    body's units squared."""
    scale = np.float32(uniform_scale(placed))
    return scale * scale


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
