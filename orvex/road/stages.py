"""The stages of the road, each a function of the forest it works on.

A caller that owns only part of the forest (one rank of a partitioned run)
calls the same stages with its own running flags and a limit box around its
blocks; the single-process road passes neither.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from orvex._zorvex.bodynodes import BodyIBMNodes, NoNodesError
from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import domain_extent
from orvex.road.errors import RoadError


@dataclass(frozen=True)
class NodeSizes:
    """Node areas in level-0 lattice cells (forest units squared); each level
    below takes a quarter of the level above."""

    max_area: float = 1.0  # one lattice cell per node at level 0
    min_area: float = 0.0  # keep small triangles whole instead of dropping them


@dataclass(frozen=True)
class Kernel:
    """The nodes' delta kernel, in lattice cells of the node's level."""

    half_width: float = 1.5  # a three-point kernel
    normal_factor: float = 0.0


def refine(forest: PyForest, vertices: np.ndarray, triangles: np.ndarray, depth: int | np.ndarray,
           margin: float) -> int:
    """Divides every leaf that the surface passes within `margin` lattice cells of
    level `depth` of, level by level, until those leaves have level `depth`
    (with 2:1 balance). `depth` is one level or an integer array of one level
    per triangle, the margin then in cells of each triangle's level. `vertices`
    in forest units. Returns the blocks made."""
    return forest.refine_to_surface(vertices, triangles, depth, margin)


def set_running(forest: PyForest, running: np.ndarray) -> None:
    """Makes the forest's running flags those of `running` (one bool per block)."""
    running = np.asarray(running, bool)
    if running.shape != (forest.n_blocks,):
        raise ValueError(f"running has shape {running.shape}, the forest {forest.n_blocks} blocks")
    forest.set_runned_flags(np.ascontiguousarray(running))


def domain(forest: PyForest) -> tuple[tuple[float, ...], tuple[float, ...]]:
    """The whole forest as a limit box, in forest units."""
    return (0.0, 0.0, 0.0), domain_extent(forest)


def build_nodes(forest: PyForest, vertices: np.ndarray, triangles: np.ndarray,
                sizes: NodeSizes = NodeSizes(), running: np.ndarray | None = None,
                limit: tuple | None = None) -> BodyIBMNodes:
    """The body's nodes on every level of the forest, kept where a block runs
    and inside `limit` (lower and upper corner in forest units; the whole forest
    by default)."""
    if running is not None:
        set_running(forest, running)
    lo, hi = limit if limit is not None else domain(forest)
    try:
        return BodyIBMNodes.from_geometry(vertices, triangles, forest, sizes.min_area, sizes.max_area,
                                          tuple(lo), tuple(hi))
    # Frozen: NoNodesError is an IndexError, which older callers of the module
    # catch; here only it means that no node was made, so a bug still shows.
    except NoNodesError:
        raise RoadError("no immersed-boundary node was made: no triangle lies in a running block "
                        "inside the limit box, or every piece is below the smallest node area") from None


def relate(nodes: BodyIBMNodes, forest: PyForest, kernel: Kernel = Kernel()) -> np.ndarray:
    """The nodes' relations per block and per level; returns the mask of blocks
    that the nodes' kernels reach (one uint8 per block)."""
    nodes.add_nodes_per_block_relations(forest)
    nodes.add_nodes_per_lvl()
    # The module calls the kernel's half-width delta_dirac_size.
    return nodes.get_affected_blocks_arr(forest, kernel.normal_factor, kernel.half_width)
