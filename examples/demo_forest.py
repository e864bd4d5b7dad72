"""A block forest around a body, refined near its surface.

Forest units are lattice units of level 0: a root block holds `block_size`
lattice nodes along each axis. The body is moved and scaled into forest units;
`offset` and `scale` of the forest map forest units back to the body's own
coordinates, so physical outputs line up with the STL files.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from orvex._zorvex.octree import PyForest


@dataclass
class BodyForest:
    forest: PyForest
    vertices: np.ndarray      # float32 (N, 3), forest units
    root_counts: tuple[int, int, int]
    offset: np.ndarray        # physical position of the forest origin
    scale: float              # physical length of one forest unit

    @property
    def extent(self) -> tuple[float, float, float]:
        """Upper corner of the domain in forest units (the lower one is the origin)."""
        size = self.forest.block_size
        return tuple(float(n * size) for n in self.root_counts)

    def to_physical(self, points: np.ndarray) -> np.ndarray:
        return self.offset + self.scale * np.asarray(points, dtype=np.float64)


def forest_around(vertices: np.ndarray, block_size: int = 8, roots_along_longest: int = 4,
                  room: float = 1.5) -> BodyForest:
    """Roots that cover the body's bounding box `room` times over, centred on it,
    with `roots_along_longest` root blocks along its longest side."""
    lo, hi = vertices.min(axis=0).astype(np.float64), vertices.max(axis=0).astype(np.float64)
    extent = np.maximum(hi - lo, 1e-9)
    root_edge = float(extent.max()) * room / roots_along_longest
    counts = tuple(max(1, math.ceil(float(e) * room / root_edge)) for e in extent)
    scale = root_edge / block_size
    offset = (lo + hi) / 2 - np.array(counts) * root_edge / 2
    forest = PyForest(counts, float(block_size), offset=tuple(offset), scale=(scale,) * 3)
    local = ((vertices - offset) / scale).astype(np.float32)
    return BodyForest(forest, local, counts, offset, scale)


def surface_samples(vertices: np.ndarray, triangles: np.ndarray, spacing: float) -> np.ndarray:
    """Points on every triangle, no farther than `spacing` from their neighbours."""
    corners = vertices[triangles].astype(np.float64)      # (M, 3, 3)
    edges = np.linalg.norm(corners - np.roll(corners, 1, axis=1), axis=2).max(axis=1)
    divisions = np.maximum(1, np.ceil(edges / spacing)).astype(int)
    samples = []
    for n in np.unique(divisions):
        group = corners[divisions == n]
        i, j = np.meshgrid(np.arange(n + 1), np.arange(n + 1), indexing="ij")
        keep = i + j <= n
        u, v = i[keep] / n, j[keep] / n
        w = 1.0 - u - v
        points = (w[None, :, None] * group[:, None, 0] + u[None, :, None] * group[:, None, 1]
                  + v[None, :, None] * group[:, None, 2])
        samples.append(points.reshape(-1, 3))
    return np.concatenate(samples) if samples else np.zeros((0, 3))


def refine_near_surface(body: BodyForest, triangles: np.ndarray, depth: int) -> None:
    """Divide, level by level, every leaf that the surface passes through until
    those leaves have level `depth`; division keeps the forest 2:1 balanced."""
    forest = body.forest
    for lvl in range(depth):
        edge = forest.block_size * 0.5**lvl
        points = surface_samples(body.vertices, triangles, edge / 4)
        to_divide = set()
        for p in points:
            block = forest.find_block(tuple(p))
            if block is not None and block.lvl == lvl:
                to_divide.add(block.idx)
        for idx in sorted(to_divide):
            if not forest.block(idx).children:  # balancing may have divided it already
                forest.divide(idx)
