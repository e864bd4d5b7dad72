"""Pictures of the nodes and the blocks, in the body's coordinates, each view
with the body's longer side horizontal.

One PNG per orthogonal view, one panel per level: an image drawn from per-pixel
counts, the outlines of the level's blocks in grey and its nodes in the level's
colour, darker where more nodes fall on a pixel. The cost is one pass over the
nodes, whatever their number, and every level keeps its panel.

One PNG per axis of the mid-plane through the body's centre across it: the
leaf blocks on that plane coloured by level, hatched where the nodes' kernels
reach (affected), and the body's cross-section over them. The leaves come from
one lookup per pixel, whatever the number of blocks.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks, domain_extent, to_body
from orvex.road.chunks import CHUNK, threads
from orvex.road.forked import all_at_once

VIEWS = [("front", 1, 2), ("side", 0, 2), ("top", 0, 1)]  # name and the two axes it shows
AXIS_NAMES = "xyz"
SLICE_WIDTH = 1000  # pixels along a slice's horizontal axis
PANEL_WIDTH = 640  # pixels along a panel's horizontal axis
MAX_PANEL_HEIGHT = 1600
COUNTED = 1 << 17  # nodes whose positions are gathered at once: 1.5 MB, in cache for every view


class _Grid:
    """Square pixels of one view over the forest's domain, in forest units."""

    def __init__(self, forest: PyForest, h: int, v: int):
        self.h, self.v = h, v
        extent = np.array(domain_extent(forest))
        span = extent[[h, v]]
        self.width = PANEL_WIDTH
        self.height = int(np.clip(round(PANEL_WIDTH * span[1] / span[0]), 8, MAX_PANEL_HEIGHT))
        self.per_unit = np.float32(self.width / span[0]), np.float32(self.height / span[1])
        lo, hi = to_body(forest, np.zeros(3)), to_body(forest, extent)
        self.extent = (lo[h], hi[h], lo[v], hi[v])  # body coordinates, for the axes
        self.span = span

    def columns_rows(self, points: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Column and row (row 0 at the top) of each point (forest units), clipped into the image."""
        col = np.minimum((points[:, self.h] * self.per_unit[0]).astype(np.int32), self.width - 1)
        row = np.minimum((points[:, self.v] * self.per_unit[1]).astype(np.int32), self.height - 1)
        return np.maximum(col, 0), self.height - 1 - np.maximum(row, 0)

    def pixels(self, points: np.ndarray) -> np.ndarray:
        """The pixel of each point (forest units), row by row from the top."""
        col, row = self.columns_rows(points)
        return row * self.width + col

    def outlines(self, lo: np.ndarray, hi: np.ndarray) -> np.ndarray:
        """Boolean image of the outlines of the boxes (lo, hi) seen in this view."""
        c0, r1 = self.columns_rows(lo)
        c1, r0 = self.columns_rows(hi)
        c0, r1, c1, r0 = (a.astype(np.int64) for a in (c0, r1, c1, r0))
        stride, size = self.width + 1, (self.height + 1) * (self.width + 1)

        def runs(starts, ends):
            # +1 where each run of pixels starts, -1 just past its end: a
            # cumulative sum along the run's axis then covers every run.
            return (np.bincount(np.concatenate(starts), minlength=size)
                    - np.bincount(np.concatenate(ends), minlength=size)).reshape(self.height + 1, stride)

        rows = runs([r0 * stride + c0, r1 * stride + c0], [r0 * stride + c1 + 1, r1 * stride + c1 + 1])
        cols = runs([r0 * stride + c0, r0 * stride + c1], [(r1 + 1) * stride + c0, (r1 + 1) * stride + c1])
        lines = ((np.cumsum(rows, axis=1) > 0) | (np.cumsum(cols, axis=0) > 0))[:self.height, :self.width]
        # Two pixels wide, so that no line drops out when the panel is scaled down.
        lines[:, 1:] |= lines[:, :-1].copy()
        lines[1:, :] |= lines[:-1, :].copy()
        return lines


def _oriented(vertices: np.ndarray, a: int, b: int) -> tuple[int, int]:
    """Axes a and b as (horizontal, vertical): the body's longer side horizontal."""
    size = vertices.max(axis=0) - vertices.min(axis=0)
    return (a, b) if size[a] >= size[b] else (b, a)


def _label(ax, h: int, v: int) -> None:
    ax.set_xlabel(f"{AXIS_NAMES[h]} (body units)")
    ax.set_ylabel(f"{AXIS_NAMES[v]} (body units)")


def _picture(counts: np.ndarray, outline: np.ndarray, colour: np.ndarray) -> np.ndarray:
    """RGB image: white, grey outlines, and the nodes in `colour`, light where one
    node falls on a pixel and in full colour where most do."""
    picture = np.full(outline.shape + (3,), 255, np.uint8)
    picture[outline] = 184
    hit = counts > 0
    if hit.any():
        shade = (0.35 + 0.65 * np.log1p(counts[hit]) / np.log1p(counts.max())).astype(np.float32)[:, None]
        picture[hit] = (255 * ((1 - shade) + shade * colour)).astype(np.uint8)
    return picture


class NodeViews:
    """The pictures of VIEWS, from per-pixel node counts that add up over the
    nodes given part after part (one pass over each part's nodes), so the
    nodes need never be all in memory at once. `vertices` (the body's, forest
    units) orient the views."""

    def __init__(self, forest: PyForest, blocks: ForestBlocks, vertices: np.ndarray):
        self.forest, self.blocks = forest, blocks
        self.grids = [_Grid(forest, *_oriented(vertices, a, b)) for _, a, b in VIEWS]
        self.levels = list(range(int(blocks.level.max()) + 1))
        self.counts = {level: [np.zeros(g.height * g.width, np.int64) for g in self.grids] for level in self.levels}
        self.nodes = dict.fromkeys(self.levels, 0)

    def add(self, nodes_per_level: dict) -> None:
        """Counts the nodes of `nodes_per_level` (records by level). Chunks of
        nodes are counted in threads; the counts are sums of whole numbers, the
        same in any order."""
        parts = [(int(level), nodes["pos"], start, min(start + CHUNK, len(nodes)))
                 for level, nodes in nodes_per_level.items() for start in range(0, len(nodes), CHUNK)]
        for level, nodes in nodes_per_level.items():
            self.nodes[int(level)] += len(nodes)
        with ThreadPoolExecutor(threads()) as pool:
            for (level, *_), counts in zip(parts, pool.map(lambda part: self._count(*part[1:]), parts)):
                for total, part in zip(self.counts[level], counts):
                    total += part

    def _count(self, positions: np.ndarray, start: int, stop: int) -> list[np.ndarray]:
        """Each view's pixel counts of the nodes at `positions[start:stop]`."""
        pixels = [np.empty(stop - start, np.intp) for _ in self.grids]
        for a in range(start, stop, COUNTED):
            points = np.ascontiguousarray(positions[a:min(a + COUNTED, stop)])
            for g, into in zip(self.grids, pixels):
                into[a - start:a - start + len(points)] = g.pixels(points)
        return [np.bincount(p, minlength=g.width * g.height) for g, p in zip(self.grids, pixels)]

    def draw(self, paths: Sequence[str | os.PathLike[str]]) -> None:
        """One picture per view of VIEWS, into `paths` in that order, each view
        drawn in a process of its own (orvex.road.forked)."""
        import matplotlib  # once, before the fork

        colours = matplotlib.colormaps["plasma"].resampled(len(self.levels) + 1)
        all_at_once([(functools.partial(self._draw, k, path, colours), os.fspath(path))
                     for k, path in enumerate(paths)])

    def _draw(self, k: int, path: str | os.PathLike[str], colours) -> None:
        """View k of VIEWS into `path`, a panel per level."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        name, g, levels, blocks = VIEWS[k][0], self.grids[k], self.levels, self.blocks
        size = np.float32(self.forest.block_size)
        columns = min(2, len(levels))
        rows = -(-len(levels) // columns)
        fig = Figure(figsize=(6.8 * columns, (0.9 + 6.4 * g.height / g.width) * rows), dpi=100)
        FigureCanvasAgg(fig)  # drawn off screen, whatever backend matplotlib would pick
        # Fixed margins: a layout engine would take longer than drawing the nodes.
        axes = fig.subplots(rows, columns, squeeze=False,
                            gridspec_kw={"left": 0.07, "right": 0.98, "bottom": 0.06, "top": 0.9,
                                         "wspace": 0.22, "hspace": 0.35})
        for ax in axes.flat[len(levels):]:
            ax.set_visible(False)
        for ax, level in zip(axes.flat, levels):
            at_level = blocks.level == level
            lo = size * blocks.corner[at_level].astype(np.float32)
            hi = lo + size * np.float32(0.5) ** np.float32(level)
            picture = _picture(self.counts[level][k].reshape(g.height, g.width), g.outlines(lo, hi),
                               np.array(colours(level)[:3], np.float32))
            ax.imshow(picture, extent=g.extent, interpolation="none", origin="upper")
            ax.set_title(f"level {level}: {self.nodes[level]} nodes, {int(at_level.sum())} blocks", fontsize=10)
            _label(ax, g.h, g.v)
        fig.suptitle(f"{name} view: immersed-boundary nodes over the blocks of their level")
        # Light compression: the pictures are drawn in a fraction of the default's time.
        fig.savefig(path, pil_kwargs={"compress_level": 1})


def draw_views(paths: Sequence[str | os.PathLike[str]], forest: PyForest, blocks: ForestBlocks,
               nodes_per_level: dict, vertices: np.ndarray) -> None:
    """One picture per view of VIEWS, into `paths` in that order; `vertices`
    (the body's, forest units) orient the views."""
    views = NodeViews(forest, blocks, vertices)
    views.add(nodes_per_level)
    views.draw(paths)


def _section(vertices: np.ndarray, triangles: np.ndarray, axis: int, at: np.float32) -> np.ndarray:
    """The segments (k, 2, 3) where the triangles cross the plane `axis` = `at`
    (forest units). An edge crosses when one end lies on or below the plane and
    the other above: a triangle across the plane has exactly two such edges."""
    segments = []
    for start in range(0, len(triangles), CHUNK):
        corners = vertices[triangles[start:start + CHUNK]]               # (m, 3, 3)
        d = corners[:, :, axis] - at                                       # (m, 3)
        across = (d.min(axis=1) <= 0) & (d.max(axis=1) > 0)
        corners, d = corners[across], d[across]
        ends = []
        for i, j in ((0, 1), (1, 2), (2, 0)):
            di, dj = d[:, i], d[:, j]
            crosses = (di <= 0) != (dj <= 0)
            t = np.where(crosses, di / np.where(crosses, di - dj, 1), 0)[:, None]
            ends.append((corners[:, i] + t * (corners[:, j] - corners[:, i]), crosses))
        # Of the three edges exactly two cross: take them in edge order.
        points = np.stack([e for e, _ in ends], axis=1)                    # (m, 3, 3)
        crossing = np.stack([c for _, c in ends], axis=1)                  # (m, 3)
        segments.append(points[crossing].reshape(-1, 2, 3))
    return np.concatenate(segments) if segments else np.zeros((0, 2, 3), np.float32)


def _leaves_on(forest: PyForest, axis: int, at: np.float32, h: int, v: int) -> tuple[np.ndarray, tuple]:
    """The leaf at the centre of every pixel of the plane `axis` = `at`, as an
    image (row 0 at the top), and the image's extent in body coordinates."""
    extent = np.array(domain_extent(forest))
    width = SLICE_WIDTH
    height = int(np.clip(round(width * extent[v] / extent[h]), 8, MAX_PANEL_HEIGHT))
    cols = (np.arange(width, dtype=np.float32) + np.float32(0.5)) * np.float32(extent[h] / width)
    rows = (np.arange(height, dtype=np.float32)[::-1] + np.float32(0.5)) * np.float32(extent[v] / height)
    points = np.empty((height, width, 3), np.float32)
    points[:, :, axis] = at
    points[:, :, h] = cols[None, :]
    points[:, :, v] = rows[:, None]
    leaf = forest.find_blocks(points.reshape(-1, 3)).reshape(height, width)
    lo, hi = to_body(forest, np.zeros(3)), to_body(forest, extent)
    return leaf, (lo[h], hi[h], lo[v], hi[v])


def draw_slices(paths: Sequence[str | os.PathLike[str]], forest: PyForest, blocks: ForestBlocks,
                affected: np.ndarray, vertices: np.ndarray, triangles: np.ndarray) -> None:
    """One picture per axis (x, y, z, into `paths` in that order) of the plane
    across that axis through the centre of the body's box, each drawn in a
    process of its own (orvex.road.forked). `vertices` in forest units."""
    import matplotlib  # once, before the fork

    levels = int(blocks.level.max()) + 1
    colours = matplotlib.colormaps["viridis"].resampled(max(levels, 2))
    palette = (np.array([colours(level)[:3] for level in range(levels)]) * 255).astype(np.uint8)
    centre = (vertices.min(axis=0) + vertices.max(axis=0)) / np.float32(2)
    all_at_once([(functools.partial(_draw_slice, axis, path, forest, blocks, affected, vertices, triangles, palette,
                                    centre), os.fspath(path)) for axis, path in enumerate(paths)])


def _draw_slice(axis: int, path: str | os.PathLike[str], forest: PyForest, blocks: ForestBlocks,
                affected: np.ndarray, vertices: np.ndarray, triangles: np.ndarray, palette: np.ndarray,
                centre: np.ndarray) -> None:
    """The slice across `axis` into `path`, its leaves coloured from `palette`
    (RGB per level), through `centre` (forest units)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    levels = len(palette)
    h, v = _oriented(vertices, *(k for k in range(3) if k != axis))
    leaf, extent = _leaves_on(forest, axis, centre[axis], h, v)
    inside = leaf >= 0
    shown = np.where(inside, leaf, 0)
    picture = np.full(leaf.shape + (3,), 255, np.uint8)
    picture[inside] = palette[blocks.level[shown[inside]]]
    rows, cols = np.indices(leaf.shape)
    hatched = inside & (affected[shown] > 0) & ((rows + cols) % 8 < 2)
    picture[hatched] = (200, 30, 30)
    edge = np.zeros(leaf.shape, bool)
    edge[:, 1:] |= leaf[:, 1:] != leaf[:, :-1]
    edge[1:, :] |= leaf[1:, :] != leaf[:-1, :]
    picture[edge] = (70, 70, 70)

    fig = Figure(figsize=(11, 1.2 + 8.2 * leaf.shape[0] / leaf.shape[1]), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes((0.08, 0.1, 0.68, 0.78))
    ax.imshow(picture, extent=extent, interpolation="none", origin="upper")
    cut = to_body(forest, _section(vertices, triangles, axis, centre[axis]))
    # An (k, 2, 2) array is what LineCollection takes, whatever its stub says.
    ax.add_collection(LineCollection(cut[:, :, [h, v]], colors="black", linewidths=1.2))  # type: ignore[arg-type]
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    _label(ax, h, v)
    on_plane = np.unique(shown[inside])
    handles: list = [Patch(facecolor=palette[level] / 255, edgecolor="0.3",
                           label=f"level {level}: {int((blocks.level[on_plane] == level).sum())} leaves")
                     for level in range(levels)]
    handles += [Patch(facecolor="white", edgecolor=(0.78, 0.12, 0.12), hatch="///",
                      label=f"affected: {int((affected[on_plane] > 0).sum())} leaves"),
                Line2D([], [], color="black", linewidth=1.2, label="body section")]
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=9, frameon=False)
    at = float(to_body(forest, centre)[axis])
    fig.suptitle(f"slice {AXIS_NAMES[axis]} = {at:.6g} through the body's centre: leaf blocks by level")
    fig.savefig(path, pil_kwargs={"compress_level": 1})
