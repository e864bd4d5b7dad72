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
from numbers import Integral, Real

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import area_scale, domain_extent, to_body, to_forest_units, uniform_scale
from orvex.road.errors import OptionError, RoadError

# Beyond this many root blocks the forest alone outgrows a machine; the sizes
# given are then almost certainly a slip (a spacing in metres for a body in mm).
MAX_ROOTS = 1 << 22
# Float32 steps of the forest's coordinates the body spans at least: its
# vertices then keep a thousandth of its size.
MIN_BODY_STEPS = 1 << 10
MAX_DEPTH = 12  # 4^12 times the root blocks' surface share: far beyond one machine


def _integer(name: str, value: object, low: int, high: int | None = None) -> int:
    if isinstance(value, Integral) and not isinstance(value, bool):
        number = int(value)
        if number >= low and (high is None or number <= high):
            return number
    bound = f"from {low} to {high}" if high is not None else f"at least {low}"
    raise OptionError(name, f"must be an integer {bound}, got {value!r}")


def _number(name: str, value: object, low: float, *, above: bool = False) -> float:
    if isinstance(value, Real) and not isinstance(value, bool):
        number = float(value)
        if math.isfinite(number) and (number > low or (number == low and not above)):
            return number
    raise OptionError(name, f"must be a finite number {'above' if above else 'at least'} {low:g}, got {value!r}")


@dataclass(frozen=True)
class Frame:
    """Where the forest lies in the body's coordinates, how fine it is, and the
    level `depth` near the wall that it was sized for."""

    root_counts: tuple[int, int, int]
    block_size: int             # lattice cells along a root block's edge
    offset: tuple[float, float, float]  # body coordinates of the forest origin
    scale: float                # body length of one forest unit (a level-0 cell), alike on every axis
    depth: int                  # the finest level, near the wall

    def __post_init__(self) -> None:
        _integer("depth", self.depth, 0, MAX_DEPTH)
        _integer("block_size", self.block_size, 1)
        _number("scale", self.scale, 0.0, above=True)
        # The forest keeps offset and scale in float32: so does the frame, to agree with it.
        ox, oy, oz = (float(np.float32(o)) for o in self.offset)
        object.__setattr__(self, "offset", (ox, oy, oz))
        object.__setattr__(self, "scale", float(np.float32(self.scale)))

    @property
    def extent(self) -> tuple[float, float, float]:
        """Upper corner of the domain in forest units (the lower one is the origin)."""
        return domain_extent(self)

    @property
    def spacing(self) -> float:
        """Body length of a lattice cell at level `depth`."""
        return self.scale * 0.5**self.depth

    @property
    def area_scale(self) -> np.float32:
        """Body area of one forest unit squared: node areas times it are in the body's units squared."""
        return area_scale(self)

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

    def to_body(self, points: np.ndarray) -> np.ndarray:
        """Forest units to float32 body coordinates: the inverse of `to_forest_units`."""
        return to_body(self, points)

    def check_forest(self, forest: PyForest) -> None:
        """Refuses a forest this frame did not make (other roots, block size, offset or scale)."""
        mine = (tuple(self.root_counts), float(self.block_size), self.offset, self.scale)
        theirs = (tuple(forest.root_counts), forest.block_size, tuple(forest.offset), uniform_scale(forest))
        if mine != theirs:
            raise ValueError(f"the forest (roots {forest.root_counts}, block size {forest.block_size:g}, "
                             f"offset {forest.offset}, scale {forest.scale}) was not made by this frame "
                             f"(roots {self.root_counts}, block size {self.block_size}, offset {self.offset}, "
                             f"scale {self.scale})")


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
    along the domain's longest side (4 when neither is given). An argument out
    of range raises OptionError, a ValueError naming it.
    """
    if spacing is not None and roots_along_longest is not None:
        raise ValueError("give spacing or roots_along_longest, not both")
    if spacing is not None:
        spacing = _number("spacing", spacing, 0.0, above=True)
    if roots_along_longest is not None:
        roots_along_longest = _integer("roots_along_longest", roots_along_longest, 1)
    block_size = _integer("block_size", block_size, 1)
    depth = _integer("depth", depth, 0, MAX_DEPTH)
    room = _number("room", room, 1.0)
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
            raise OptionError("domain", f"the domain from {_point(start)} to {_point(end)} is empty: "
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
    return Frame((nx, ny, nz), block_size, (ox, oy, oz), float(scale), depth)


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
