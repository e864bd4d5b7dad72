"""The summary of a road: the body's surfaces, the nodes and blocks per level, the warnings."""

from __future__ import annotations

import math
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks, area_scale, triangle_areas
from orvex.road.chunks import BLOCK, threads
from orvex.road.refinement import Exclusion
from orvex.road.run_warnings import Warnings
from orvex.road.surfaces import SurfaceCheck


def table(header: list[str], rows: list[list]) -> str:
    """Plain text table: the first column left-aligned, numbers right-aligned."""
    cells = [header] + [[c if isinstance(c, str) else _number(c) for c in row] for row in rows]
    widths = [max(len(r[k]) for r in cells) for k in range(len(header))]
    lines = []
    for n, row in enumerate(cells):
        text = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
        lines.append("  ".join(text).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def _number(v) -> str:
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    return f"{float(v):.6g}"


def areas_and_centroids(vertices: np.ndarray, triangles: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Every triangle's area (float64) and centroid (float32), a block at a time."""
    areas = np.empty(len(triangles))
    centroids = np.empty((len(triangles), 3), np.float32)
    for start in range(0, len(triangles), BLOCK):
        corners = vertices[triangles[start:start + BLOCK]].astype(np.float64)
        areas[start:start + BLOCK] = triangle_areas(corners)
        centroids[start:start + BLOCK] = corners.mean(axis=1)
    return areas, centroids


def _deepest_levels(forest: PyForest, blocks: ForestBlocks, points: np.ndarray) -> np.ndarray:
    """The level of the leaf holding each point, -1 outside the forest. A point
    lies in a block of level L exactly when L is at most that: every leaf's
    ancestors are blocks of each level above."""
    leaves = forest.find_blocks(points)
    return np.where(leaves >= 0, blocks.level[leaves], -1)


def level_totals(nodes_per_level: dict) -> dict[int, tuple[int, int]]:
    """Per level: the number of nodes and their exact area (`exact_area`), which
    adds up over any split of the nodes (ranks, stretches) to the same figure."""
    return {int(level): (len(nodes), exact_area(nodes["area"])) for level, nodes in nodes_per_level.items()}


def add_totals(parts: Iterable[dict[int, tuple[int, int]]]) -> dict[int, tuple[int, int]]:
    """The `level_totals` of parts of the nodes added up: those of all of them."""
    totals: dict[int, tuple[int, int]] = {}
    for part in parts:
        for level, (count, steps) in part.items():
            before = totals.get(level, (0, 0))
            totals[level] = (before[0] + count, before[1] + steps)
    return dict(sorted(totals.items()))


# Every float32 is a whole multiple of its smallest step.
_STEP_BITS = 149
# Rows a thread sums at a time; below 2^28, whose 24-bit significands float64 adds up exactly.
_PIECE = 1 << 20


def exact_area(values: np.ndarray) -> int:
    """The exact sum of float32 `values`, in steps of 2^-149 (an integer).
    Pieces of rows go to threads: integers add up the same in any order."""
    values = np.asarray(values)
    if len(values) <= _PIECE:
        return _steps(values)
    with ThreadPoolExecutor(threads()) as pool:
        return sum(pool.map(lambda start: _steps(values[start:start + _PIECE]), range(0, len(values), _PIECE)))


def _steps(values: np.ndarray) -> int:
    """`exact_area` of at most 2^28 values."""
    bits = np.ascontiguousarray(values, np.float32).view(np.uint32)
    exponent = (bits >> 23).astype(np.intp)
    exponent &= 0xFF
    # The values of one exponent are whole multiples of its step: float64 adds them exactly.
    with np.errstate(invalid="ignore"):  # signalling NaNs, counted by their bits below
        sums = np.bincount(exponent, weights=bits.view(np.float32), minlength=256)
    total = 0
    if sums[255] != 0:  # infinities and NaNs count by their bits
        odd = bits[exponent == 255].astype(np.int64)
        significand = (odd & 0x7FFFFF) | (1 << 23)
        total += int(np.where(odd >> 31, -significand, significand).sum()) << 254
        sums[255] = 0
    return total + sum(int(math.ldexp(s, _STEP_BITS)) for s in sums)


def area_of(steps: int) -> float:
    """An `exact_area` as the nearest float."""
    return steps / (1 << _STEP_BITS)


def summary(forest: PyForest, vertices: np.ndarray, triangles: np.ndarray, nodes_per_level: dict,
            blocks: ForestBlocks, affected: np.ndarray, excluded: Exclusion | None = None) -> str:
    """The levels' table; `vertices` are the body's vertices in forest units."""
    return levels_text(level_figures(forest, vertices, triangles, level_totals(nodes_per_level), blocks, affected,
                                     excluded))


LEVEL_HEADER = ["level", "nodes", "node area", "mesh area", "blocks", "leaves", "affected"]


def level_figures(forest: PyForest, vertices: np.ndarray, triangles: np.ndarray,
                  totals: dict[int, tuple[int, int]], blocks: ForestBlocks,
                  affected: np.ndarray, excluded: Exclusion | None = None, *,
                  triangle_figures: tuple[np.ndarray, np.ndarray] | None = None) -> dict:
    """The levels' figures from the nodes' `level_totals`, which may be added up
    over ranks: a row per level under LEVEL_HEADER, the mesh area, and the
    blocks `excluded` marked not running. `triangle_figures`: the triangles'
    `areas_and_centroids`, when at hand."""
    areas, centroids = areas_and_centroids(vertices, triangles) if triangle_figures is None else triangle_figures
    deepest = _deepest_levels(forest, blocks, centroids)
    unit_area = float(area_scale(forest))
    levels = []
    leaf = blocks.first_child < 0
    for level in range(int(blocks.level.max()) + 1):
        count, steps = totals.get(level, (0, 0))
        at_level = blocks.level == level
        levels.append(dict(zip(LEVEL_HEADER, (
            level, count, area_of(steps) * unit_area, float(areas[deepest >= level].sum()) * unit_area,
            int(at_level.sum()), int((leaf & at_level).sum()), int(affected[at_level].sum())))))
    return {"levels": levels, "mesh area": float(areas.sum()) * unit_area,
            "excluded": None if excluded is None else {
                "side": excluded.side, "blocks": int(excluded.blocks.sum()),
                "leaves": int((excluded.blocks & leaf).sum())}}


def _excluded_sentence(excluded: dict) -> str:
    where = "inside" if excluded["side"] == "interior" else "outside"
    return (f"{excluded['blocks']} blocks ({excluded['leaves']} leaves) lie wholly {where} the closed body and "
            "are marked not running (running 0 in blocks.vtu).")


def levels_text(figures: dict) -> str:
    """The levels' table and what follows it, from `level_figures`."""
    levels = [[str(row["level"]), *list(row.values())[1:]] for row in figures["levels"]]
    return "\n\n".join([
        table(LEVEL_HEADER, levels),
        f"Mesh area {figures['mesh area']:.6g}; areas in the body's units squared. "
        f"Mesh area per level: triangles whose centre lies in a block of that level."
        + ("" if figures["excluded"] is None else " " + _excluded_sentence(figures["excluded"])),
    ])


def surface_table(surfaces: list[SurfaceCheck], area_limit: float, order: list[str]) -> str:
    """Every surface's triangles kept and dropped, open edges, volume and normals;
    its index, that of the nodes' `surface`, is its place in `order` (the .krin's)."""
    # The whole body's normals are its surfaces' when they agree.
    kinds = {c.normals for c in surfaces[:-1]} - {"-"}
    whole = "-" if not kinds else kinds.pop() if len(kinds) == 1 else "mixed"
    rows = [[c.name, order.index(c.name) if c.name in order else "", c.triangles, c.vertices, c.dropped,
             f"{100 * c.dropped_share:.3g}%", c.open_edges, c.volume, c.normals if c is not surfaces[-1] else whole]
            for c in surfaces]
    opened = [c.name for c in surfaces[:-1] if c.normals == "open"]
    return "\n".join([
        table(["surface", "index", "triangles", "vertices", "dropped", "dropped area", "open edges", "volume",
               "normals"], rows),
        f"Dropped: triangles of no area or below {area_limit:.6g} (--min-area), and their share of the "
        "surface's area; volume: signed, as converted; index: the surface column of nodes.npz and nodes.vtp."
        + (f" Open surfaces: {', '.join(opened)}." if opened else ""),
    ])


def summary_text(levels: str, surfaces: list[SurfaceCheck], area_limit: float, warnings: Warnings,
                 order: list[str]) -> str:
    """The whole summary: the surfaces (`order` their names in the .krin's
    order), `levels` (the levels' table and what follows it) and the run's
    warnings."""
    parts = [surface_table(surfaces, area_limit, order), levels]
    if warnings.texts:
        parts.append("\n".join([f"{len(warnings.texts)} warning{'s' if len(warnings.texts) > 1 else ''}:"]
                               + ["  " + text for text in warnings.texts]))
    return "\n\n".join(parts)
