"""Sizing a block forest around a body, from what a user knows of the lattice.

Forest units are lattice cells of level 0: a root block is `block_size` cells
along each edge, and a cell of level L is 0.5^L forest units. The forest's
`offset` and `scale` map forest units to the body's own coordinates, so every
output lines up with the STL files.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import domain_extent, to_forest_units
from orvex.road.errors import RoadError

# Beyond this many root blocks the forest alone outgrows a machine; the sizes
# given are then almost certainly a slip (a spacing in metres for a body in mm).
MAX_ROOTS = 1 << 22
# Float32 steps of the forest's coordinates the body spans at least: its
# vertices then keep a thousandth of its size.
MIN_BODY_STEPS = 1 << 10


@dataclass(frozen=True)
class Frame:
    """Where the forest lies in the body's coordinates and how fine it is."""

    root_counts: tuple[int, int, int]
    block_size: int             # lattice cells along a root block's edge
    offset: tuple[float, float, float]  # body coordinates of the forest origin
    scale: float                # body length of one forest unit (a level-0 cell)

    @property
    def extent(self) -> tuple[float, float, float]:
        """Upper corner of the domain in forest units (the lower one is the origin)."""
        return domain_extent(self)

    def make_forest(self) -> PyForest:
        return PyForest(self.root_counts, float(self.block_size), offset=self.offset,
                        scale=(self.scale,) * 3)

    def to_forest_units(self, vertices: np.ndarray) -> np.ndarray:
        """Body coordinates to float32 forest units, C-contiguous."""
        return to_forest_units(self, vertices)


def size_forest(vertices: np.ndarray, *, spacing: float | None = None,
                roots_along_longest: int | None = None, block_size: int = 8, depth: int = 3,
                room: float = 1.5) -> Frame:
    """A forest centred on the body that covers its bounding box `room` times over.

    Give either `spacing`, the lattice spacing wanted at level `depth` (the
    finest, near the wall) in the body's length unit, or `roots_along_longest`,
    the number of root blocks along the body's longest side (4 when neither is
    given).
    """
    if spacing is not None and roots_along_longest is not None:
        raise ValueError("give spacing or roots_along_longest, not both")
    if len(vertices) == 0:
        raise RoadError("the body has no vertex to size a forest around")
    lo = vertices.min(axis=0).astype(np.float64)
    hi = vertices.max(axis=0).astype(np.float64)
    if not (np.all(np.isfinite(lo)) and np.all(np.isfinite(hi))):
        raise RoadError("the body has vertices that are not finite numbers")
    longest = float((hi - lo).max())
    if spacing is not None:
        root_edge = spacing * 2.0**depth * block_size
    else:
        root_edge = max(longest, 1e-30) * room / (roots_along_longest or 4)
    counts = tuple(max(1, math.ceil(float(e) * room / root_edge)) for e in hi - lo)
    if math.prod(counts) > MAX_ROOTS:
        raise RoadError(
            f"the forest would have {'x'.join(map(str, counts))} root blocks (at most {MAX_ROOTS}): "
            f"a spacing of {spacing:g} is very fine for a body {longest:g} long"
            if spacing is not None else f"too many root blocks: {'x'.join(map(str, counts))}")
    # The forest keeps offset and scale in float32: the frame takes exactly those values.
    with np.errstate(over="ignore"):
        scale = np.float32(root_edge / block_size)
        offset = ((lo + hi) / 2 - np.array(counts) * root_edge / 2).astype(np.float32)
        top = offset + np.float32(root_edge) * np.array(counts, np.float32)
        # Node areas in the body's units are float32 multiples of scale squared.
        fits = scale >= np.finfo(np.float32).tiny and np.isfinite(scale * scale) and np.all(np.isfinite(top))
    span = longest / float(scale) if fits else 0.0
    steps = span / (max(counts) * block_size * 2.0**-23) if fits else 0.0
    if fits and longest > 0 and steps < MIN_BODY_STEPS:
        raise RoadError(f"the body spans {span:.3g} level-0 cells of a forest {max(counts) * block_size} wide, only "
                        f"{steps:.0f} single-precision steps: its shape would be lost; a smaller --room or "
                        "a finer --spacing keeps it")
    if not fits:
        raise RoadError(f"a domain {float(root_edge) * max(counts):g} long around a body {longest:g} long "
                        "lies beyond single precision: a smaller --room, --spacing or --block-size keeps it within")
    (nx, ny, nz), (ox, oy, oz) = counts, map(float, offset)
    return Frame((nx, ny, nz), block_size, (ox, oy, oz), float(scale))
