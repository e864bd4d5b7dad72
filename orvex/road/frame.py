"""Sizing a block forest around a body, from what a user knows of the lattice.

Forest units are lattice cells of level 0: a root block is `block_size` cells
along each edge, and a cell of level L is 0.5^L forest units. The forest's
`offset` and `scale` map forest units to the body's own coordinates, so every
output lines up with the STL files.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import domain_extent, to_body, to_forest_units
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

    def box(self) -> tuple[np.ndarray, np.ndarray]:
        """Lower and upper corner of the domain in body coordinates, float32, as
        the outputs place them."""
        return to_body(self, np.zeros(3)), to_body(self, np.array(self.extent))

    def make_forest(self) -> PyForest:
        return PyForest(self.root_counts, float(self.block_size), offset=self.offset,
                        scale=(self.scale,) * 3)

    def to_forest_units(self, vertices: np.ndarray) -> np.ndarray:
        """Body coordinates to float32 forest units, C-contiguous."""
        return to_forest_units(self, vertices)


def size_forest(vertices: np.ndarray, *, spacing: float | None = None,
                roots_along_longest: int | None = None, block_size: int = 8, depth: int = 3,
                room: float = 1.5, domain: tuple[Sequence[float], Sequence[float]] | None = None) -> Frame:
    """A forest centred on the body that covers its bounding box `room` times over,
    or, given `domain` (lower and upper corner in body coordinates), a forest
    whose lower corner is the domain's and that covers it; either way of whole
    root blocks.

    Give either `spacing`, the lattice spacing wanted at level `depth` (the
    finest, near the wall) in the body's length unit, or `roots_along_longest`,
    the number of root blocks along the body's longest side, or with `domain`
    along the domain's longest side (4 when neither is given).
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
    if domain is not None:
        start, end = (np.asarray(corner, np.float64) for corner in domain)
        if not (np.all(np.isfinite(start)) and np.all(np.isfinite(end)) and np.all(start < end)):
            raise RoadError(f"the domain from {_point(start)} to {_point(end)} is empty: "
                            "every upper bound must lie above its lower bound")
        span = float((end - start).max())
    else:
        span = longest * room
    if spacing is not None:
        root_edge = spacing * 2.0**depth * block_size
    else:
        root_edge = max(span, 1e-30) / (roots_along_longest or 4)
    # The forest keeps offset and scale in float32: the frame takes exactly those values.
    with np.errstate(over="ignore"):
        scale = np.float32(root_edge / block_size)
        # Node areas in the body's units are float32 multiples of scale squared.
        fits = bool(scale >= np.finfo(np.float32).tiny and np.isfinite(scale * scale))
    if domain is not None:
        offset = start.astype(np.float32)
        # Beyond single precision the forest is refused below, whatever its counts.
        counts = _covering(offset, end, scale, block_size) if fits else (1, 1, 1)
    else:
        counts = tuple(max(1, math.ceil(float(e) * room / root_edge)) for e in hi - lo)
    if math.prod(counts) > MAX_ROOTS:
        raise RoadError(
            f"the forest would have {'x'.join(map(str, counts))} root blocks (at most {MAX_ROOTS}): "
            f"a spacing of {spacing:g} is very fine for a {'domain' if domain else 'body'} {span:g} long"
            if spacing is not None else f"too many root blocks: {'x'.join(map(str, counts))}")
    with np.errstate(over="ignore"):
        if domain is None:
            offset = ((lo + hi) / 2 - np.array(counts) * root_edge / 2).astype(np.float32)
        top = offset + np.float32(root_edge) * np.array(counts, np.float32)
        fits = fits and bool(np.all(np.isfinite(top)))
    body_cells = longest / float(scale) if fits else 0.0
    steps = body_cells / (max(counts) * block_size * 2.0**-23) if fits else 0.0
    if fits and longest > 0 and steps < MIN_BODY_STEPS:
        raise RoadError(f"the body spans {body_cells:.3g} level-0 cells of a forest {max(counts) * block_size} wide, "
                        f"only {steps:.0f} single-precision steps: its shape would be lost; a smaller "
                        f"{'--domain' if domain else '--room'} or a finer --spacing keeps it")
    if not fits:
        raise RoadError(f"a domain {float(root_edge) * max(counts):g} long around a body {longest:g} long "
                        "lies beyond single precision: a smaller --room, --spacing or --block-size keeps it within")
    (nx, ny, nz), (ox, oy, oz) = counts, map(float, offset)
    return Frame((nx, ny, nz), block_size, (ox, oy, oz), float(scale))


def _covering(offset: np.ndarray, end: np.ndarray, scale: np.float32, block_size: int) -> tuple[int, ...]:
    """Root blocks along each axis for a forest at `offset` to reach `end`, as
    the outputs place its upper corner (in float32)."""
    counts = []
    for k in range(3):
        n = max(1, math.ceil((end[k] - float(offset[k])) / (float(scale) * block_size)))
        # The float32 corner may fall a rounding short of the float64 estimate.
        with np.errstate(over="ignore"):
            short = offset[k] + scale * np.float32(n * block_size) < np.float32(end[k])
        counts.append(n + int(short))
    return tuple(counts)


def _point(p) -> str:
    return "(" + ", ".join(f"{float(c):g}" for c in p) + ")"


# Fewer lattice cells than this along the body's longest side resolve no shape.
MIN_CELLS_ALONG_BODY = 8


def frame_notes(frame: Frame, vertices: np.ndarray, level: int, room: float,
                domain: tuple[Sequence[float], Sequence[float]] | None) -> tuple[str, list[str]]:
    """The forest stage's word on the domain used and the finest spacing, and
    the warnings: a body the lattice of `level` barely resolves, a domain that
    leaves part of the body out. `vertices` in body coordinates."""
    lo, hi = vertices.min(axis=0).astype(np.float64), vertices.max(axis=0).astype(np.float64)
    start, end = frame.box()
    spacing = frame.scale * 0.5**level
    text = f"domain {_point(start)} to {_point(end)}"
    if domain is None:
        body = hi - lo
        times = [f"{float(e) / b:.3g}" if b > 0 else "-" for e, b in zip(end - start, body)]
        text += f" (--room {room:g} rounded up to whole root blocks: {' x '.join(times)} times the body's box)"
    text += f", spacing {spacing:.6g} at level {level} near the wall"
    warnings = []
    cells = float((hi - lo).max()) / spacing
    if cells < MIN_CELLS_ALONG_BODY:
        warnings.append(f"the body spans {cells:.3g} lattice cells of level {level} along its longest side "
                        f"(fewer than {MIN_CELLS_ALONG_BODY}): give a finer --spacing or a larger --depth")
    if domain is not None and not (np.all(lo >= domain[0]) and np.all(hi <= domain[1])):
        warnings.append(f"the domain {_point(domain[0])} to {_point(domain[1])} does not contain the body's "
                        f"box {_point(lo)} to {_point(hi)}: no node is made outside the forest")
    return text, warnings
