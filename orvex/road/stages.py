"""The stages of the road, each a function of the forest it works on.

A caller that owns only part of the forest (one rank of a partitioned run)
calls the same stages with its own running flags and a limit box around its
blocks; the single-process road passes neither.
"""

from __future__ import annotations

import weakref
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from orvex._zorvex.octree import PyForest, node_source_triangles
from orvex.forest_geometry import domain_extent, to_forest_units
from orvex.road.errors import RoadError
from orvex.road.frame import Frame

if TYPE_CHECKING:
    from krin import KrinGeometry
    from orvex._zorvex.bodynodes import BodyIBMNodes


NO_NODES = ("no immersed-boundary node was made: no triangle lies in a running block inside the limit box, "
            "or every piece is below the smallest node area")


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


def finest_level(forest: PyForest, frame: Frame | None, depth: int | np.ndarray | None) -> int | np.ndarray | None:
    """The level (or levels) the caller asks for: `depth`, else the frame's. A
    level past the frame's depth would make cells finer than the spacing it was
    sized for."""
    if frame is None:
        return depth
    frame.check_forest(forest)
    if depth is None:
        return frame.depth
    deepest = int(np.max(depth)) if np.size(depth) else 0
    if deepest > frame.depth:
        raise ValueError(f"depth {deepest} is deeper than the frame's {frame.depth}: cells "
                         f"{2 ** (deepest - frame.depth)} times finer than the spacing {frame.spacing:g} it was "
                         f"sized for; size the forest with depth={deepest}")
    return depth


def refine(forest: PyForest, vertices: np.ndarray, triangles: np.ndarray, depth: int | np.ndarray | None = None,
           margin: float = Kernel.half_width, *, frame: Frame | None = None) -> int:
    """Divides every leaf that the surface passes within `margin` lattice cells of
    level `depth` of, level by level, until those leaves have level `depth`
    (with 2:1 balance). `depth` is one level or an integer array of one level
    per triangle, the margin then in cells of each triangle's level; the depth
    of `frame`, the Frame that made the forest, unless given. `vertices` in
    forest units. Returns the blocks made."""
    level = finest_level(forest, frame, depth)
    if level is None:
        raise TypeError("refine needs the frame that made the forest (frame=) or a depth")
    return forest.refine_to_surface(vertices, triangles, level, margin)


def set_running(forest: PyForest, running: np.ndarray) -> None:
    """Makes the forest's running flags those of `running` (one bool per block)."""
    running = np.asarray(running, bool)
    if running.shape != (forest.n_blocks,):
        raise ValueError(f"running has shape {running.shape}, the forest {forest.n_blocks} blocks")
    forest.set_runned_flags(np.ascontiguousarray(running))


def domain(forest: PyForest) -> tuple[tuple[float, ...], tuple[float, ...]]:
    """The whole forest as a limit box, in forest units."""
    return (0.0, 0.0, 0.0), domain_extent(forest)


def _check_units(forest: PyForest, vertices: np.ndarray) -> None:
    """Refuses body coordinates given for forest units: vertices outside the
    forest's domain that would lie inside it once converted."""
    points = np.asarray(vertices).reshape(-1, 3)
    if len(points) == 0:
        return
    extent = np.array(domain_extent(forest))
    if np.all(points >= 0) and np.all(points <= extent):
        return
    local = to_forest_units(forest, points)
    if np.all(local >= 0) and np.all(local <= extent):
        raise RoadError("the vertices lie outside the forest's domain in forest units but inside it as the "
                        "body's coordinates: convert them first with to_forest_units (Frame.to_forest_units)")


def _fingerprint(forest: PyForest) -> tuple:
    # A forest only grows, so its block count tells a division since; its address
    # and geometry tell one forest from another.
    return (forest.forest_addr(), forest.n_blocks, tuple(forest.root_counts), forest.block_size,
            tuple(forest.offset), tuple(forest.scale))


# The forest each BodyIBMNodes of build_nodes was built on, as it was then. Not
# the forest itself: the nodes must not keep it alive.
_BUILT_ON: weakref.WeakKeyDictionary[BodyIBMNodes, tuple] = weakref.WeakKeyDictionary()


def check_built_on(nodes: BodyIBMNodes, forest: PyForest) -> None:
    """Refuses a forest other than the one `build_nodes` made `nodes` on, or
    that forest divided since (nodes made otherwise are taken as they are)."""
    built = _BUILT_ON.get(nodes)
    if built is None:
        return
    now = _fingerprint(forest)
    if built[0] != now[0] or built[2:] != now[2:]:
        raise ValueError("the nodes were built on another forest: relate and write them with the forest "
                         "given to build_nodes")
    if built[1] != now[1]:
        raise ValueError(f"the forest was divided since the nodes were built ({built[1]} blocks then, "
                         f"{now[1]} now): build the nodes again")


def build_nodes(forest: PyForest, vertices: np.ndarray, triangles: np.ndarray,
                sizes: NodeSizes = NodeSizes(), running: np.ndarray | None = None,
                limit: tuple | None = None, *, frame: Frame | None = None,
                depth: int | None = None) -> BodyIBMNodes:
    """The body's nodes on every level of the forest, kept where a block runs
    and inside `limit` (lower and upper corner in forest units; the whole forest
    by default). `vertices` in forest units. With `frame` (the Frame that made
    the forest) or `depth`, a forest refined past that depth is refused."""
    # bodynodes imports pandas when it loads; only building nodes needs it.
    from orvex._zorvex.bodynodes import BodyIBMNodes, NoNodesError

    finest = finest_level(forest, frame, depth)
    if finest is not None and forest.max_lvl > int(np.max(finest)):
        raise ValueError(f"the forest is refined to level {forest.max_lvl}, past depth {int(np.max(finest))}: its cells "
                         "would be finer than the spacing asked")
    _check_units(forest, vertices)
    if running is not None:
        set_running(forest, running)
    lo, hi = limit if limit is not None else domain(forest)
    try:
        nodes = BodyIBMNodes.from_geometry(vertices, triangles, forest, sizes.min_area, sizes.max_area,
                                           tuple(lo), tuple(hi))
        _BUILT_ON[nodes] = _fingerprint(forest)
        return nodes
    # Frozen: NoNodesError is an IndexError, which older callers of the module
    # catch; here only it means that no node was made, so a bug still shows.
    except NoNodesError:
        raise RoadError(NO_NODES) from None


def triangle_surfaces(geometry: KrinGeometry) -> np.ndarray:
    """int32 per triangle: the index of its surface in the order of
    `geometry.surfaces` (the file's), -1 for a triangle of no surface. A
    triangle that several surfaces list goes with the first."""
    surface = np.full(len(geometry.triangles), -1, np.int32)
    for index, rows in reversed(list(enumerate(geometry.surfaces.values()))):
        surface[rows] = index
    return surface


def one_surface(surfaces: np.ndarray) -> bool:
    """Whether every triangle of `surfaces` (one index per triangle, at least
    one) has the same surface: `node_surfaces` then needs no build of its own."""
    return len(surfaces) > 0 and bool((surfaces == surfaces[0]).all())


def node_surfaces(forest: PyForest, vertices: np.ndarray, triangles: np.ndarray, surfaces: np.ndarray,
                  sizes: NodeSizes = NodeSizes(), limit: tuple | None = None, *,
                  nodes: BodyIBMNodes | None = None) -> np.ndarray:
    """int32 per node of `build_nodes` with the same arguments on the same
    forest, in the order of its nodes: the surface of the triangle the node was
    made from, `surfaces` giving that of each row of `triangles`. Given those
    `nodes`, a body whose triangles all lie in one surface needs no build."""
    surfaces = np.asarray(surfaces)
    if surfaces.shape != (len(triangles),):
        raise ValueError(f"surfaces has shape {surfaces.shape}, the triangles {len(triangles)} rows")
    if nodes is not None and one_surface(surfaces):
        check_built_on(nodes, forest)
        return np.full(len(nodes.nodes), surfaces[0], surfaces.dtype)
    lo, hi = limit if limit is not None else domain(forest)
    rows = node_source_triangles(vertices, triangles, forest, sizes.min_area, sizes.max_area, tuple(lo), tuple(hi))
    return surfaces[rows]


def nodes_with_surfaces(build: Callable[[], BodyIBMNodes], forest: PyForest, vertices: np.ndarray,
                        triangles: np.ndarray, surfaces: np.ndarray, sizes: NodeSizes = NodeSizes(),
                        limit: tuple | None = None) -> tuple[BodyIBMNodes, np.ndarray]:
    """The nodes `build` makes (`build_nodes` of these arguments) and their
    `node_surfaces`. Several surfaces are found first, so that their build's
    memory is back before the nodes' arrays are made; one needs no build."""
    if one_surface(surfaces):
        nodes = build()
        return nodes, node_surfaces(forest, vertices, triangles, surfaces, sizes, limit, nodes=nodes)
    surface = node_surfaces(forest, vertices, triangles, surfaces, sizes, limit)
    return build(), surface


def relate(nodes: BodyIBMNodes, forest: PyForest, kernel: Kernel = Kernel()) -> np.ndarray:
    """The nodes' relations per block and per level; returns the mask of blocks
    that the nodes' kernels reach (one uint8 per block). `forest` is the one the
    nodes were built on, undivided since."""
    check_built_on(nodes, forest)
    nodes.add_nodes_per_block_relations(forest)
    nodes.add_nodes_per_lvl()
    # The module calls the kernel's half-width delta_dirac_size.
    return nodes.get_affected_blocks_arr(forest, kernel.normal_factor, kernel.half_width)
