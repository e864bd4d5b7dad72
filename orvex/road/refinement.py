"""The refinement a flow engineer sets up around a body: a level per surface,
refinement boxes, distance bands, and the blocks left out inside (or outside)
a closed body."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from krin import KrinGeometry
from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import Placed, to_forest_units
from orvex.road.errors import RoadError
from orvex.road.stages import refine


@dataclass(frozen=True)
class Box:
    """A closed box in the body's coordinates, refined to `level`."""

    lower: tuple[float, float, float]
    upper: tuple[float, float, float]
    level: int


@dataclass(frozen=True)
class Refinement:
    """Level `depth` within `margin` cells of the surface, or a surface's own
    level; then each band (level, margin in cells of that level) and each box.
    `exclude` is "interior", "exterior" or None."""

    depth: int
    margin: float
    surface_levels: dict[str, int] = field(default_factory=dict)
    bands: tuple[tuple[int, float], ...] = ()
    boxes: tuple[Box, ...] = ()
    exclude: str | None = None


def triangle_levels(geometry: KrinGeometry, depth: int, surface_levels: dict[str, int]) -> int | np.ndarray:
    """`depth` for every triangle, or one level per triangle where a surface
    has its own; a name the body does not have is a RoadError."""
    if not surface_levels:
        return depth
    levels = np.full(len(geometry.triangles), depth, np.int8)
    for name, level in surface_levels.items():
        if name not in geometry.surfaces:
            raise RoadError(f"--surface-level {name}={level}: the body has no surface {name!r}; "
                            f"its surfaces: {', '.join(sorted(geometry.surfaces))}")
        levels[geometry.surfaces[name]] = level
    return levels


def refine_regions(forest: PyForest, placed: Placed, geometry: KrinGeometry, vertices: np.ndarray,
                   setup: Refinement) -> int:
    """Refines the forest as `setup` says; `vertices` in forest units. Returns
    the blocks made."""
    made = refine(forest, vertices, geometry.triangles,
                  triangle_levels(geometry, setup.depth, setup.surface_levels), setup.margin)
    for level, margin in setup.bands:
        made += refine(forest, vertices, geometry.triangles, level, margin)
    for box in setup.boxes:
        lower, upper = to_forest_units(placed, np.array([box.lower, box.upper]))
        made += forest.refine_box(tuple(map(float, lower)), tuple(map(float, upper)), box.level)
    return made


@dataclass(frozen=True)
class Exclusion:
    """The blocks marked not running because they lie wholly on one side of the closed body."""

    side: str  # "interior" or "exterior"
    blocks: np.ndarray  # one bool per block

    @property
    def running(self) -> np.ndarray:
        return ~self.blocks


def exclusion(forest: PyForest, vertices: np.ndarray, triangles: np.ndarray, side: str) -> Exclusion:
    """The blocks wholly inside ("interior") or outside ("exterior") the closed
    body; an open body is a RoadError with its open edges."""
    find = forest.interior_blocks if side == "interior" else forest.exterior_blocks
    try:
        return Exclusion(side, find(vertices, triangles))
    except ValueError as e:
        raise RoadError(f"--exclude-{side} needs a closed body: {e}") from None
