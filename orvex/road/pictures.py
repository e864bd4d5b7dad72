"""Pictures of the nodes: one PNG per orthogonal view, one panel per level.

Each panel is an image drawn from per-pixel counts: the outlines of the
level's blocks in grey and its nodes in the level's colour, darker where more
nodes fall on a pixel. The cost is one pass over the nodes, whatever their
number, and every level keeps its panel.
"""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks, domain_extent, to_body
from orvex.road.chunks import CHUNK

VIEWS = [("front", 1, 2), ("side", 0, 2), ("top", 0, 1)]  # name, horizontal axis, vertical axis
AXIS_NAMES = "xyz"
PANEL_WIDTH = 640  # pixels along a panel's horizontal axis
MAX_PANEL_HEIGHT = 1600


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

    def columns_rows(self, points: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Column and row (row 0 at the top) of each point (forest units), clipped into the image."""
        col = np.minimum((points[:, self.h] * self.per_unit[0]).astype(np.int32), self.width - 1)
        row = np.minimum((points[:, self.v] * self.per_unit[1]).astype(np.int32), self.height - 1)
        return np.maximum(col, 0), self.height - 1 - np.maximum(row, 0)

    def counts(self, points: np.ndarray) -> np.ndarray:
        col, row = self.columns_rows(points)
        return np.bincount(row * self.width + col, minlength=self.width * self.height)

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


def _level_pictures(forest: PyForest, blocks: ForestBlocks, nodes_per_level: dict, grids: list[_Grid],
                    colours) -> dict[int, list[np.ndarray]]:
    """For each level, one picture per view, from one pass over the level's nodes."""
    pictures = {}
    size = np.float32(forest.block_size)
    for level in range(int(blocks.level.max()) + 1):
        nodes = nodes_per_level.get(level, ())
        counts = [np.zeros(g.height * g.width, np.int64) for g in grids]
        for start in range(0, len(nodes), CHUNK):
            points = nodes["pos"][start:start + CHUNK]
            for g, total in zip(grids, counts):
                total += g.counts(points)
        at_level = blocks.level == level
        lo = size * blocks.corner[at_level].astype(np.float32)
        hi = lo + size * np.float32(0.5) ** np.float32(level)
        colour = np.array(colours(level)[:3], np.float32)
        pictures[level] = [_picture(c.reshape(g.height, g.width), g.outlines(lo, hi), colour)
                         for g, c in zip(grids, counts)]
    return pictures


def draw_views(paths: Sequence[str | os.PathLike[str]], forest: PyForest, blocks: ForestBlocks,
               nodes_per_level: dict) -> None:
    """One picture per view of VIEWS, into `paths` in that order."""
    import matplotlib
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    grids = [_Grid(forest, h, v) for _, h, v in VIEWS]
    levels = list(range(int(blocks.level.max()) + 1))
    colours = matplotlib.colormaps["plasma"].resampled(len(levels) + 1)
    pictures = _level_pictures(forest, blocks, nodes_per_level, grids, colours)
    columns = min(2, len(levels))
    rows = -(-len(levels) // columns)
    for k, ((name, h, v), path) in enumerate(zip(VIEWS, paths)):
        g = grids[k]
        fig = Figure(figsize=(6.8 * columns, (0.9 + 6.4 * g.height / g.width) * rows), dpi=100)
        FigureCanvasAgg(fig)  # drawn off screen, whatever backend matplotlib would pick
        # Fixed margins: a layout engine would take longer than drawing the nodes.
        axes = fig.subplots(rows, columns, squeeze=False,
                            gridspec_kw={"left": 0.07, "right": 0.98, "bottom": 0.06, "top": 0.9,
                                         "wspace": 0.22, "hspace": 0.35})
        for ax in axes.flat[len(levels):]:
            ax.set_visible(False)
        for ax, level in zip(axes.flat, levels):
            ax.imshow(pictures[level][k], extent=g.extent, interpolation="none", origin="upper")
            ax.set_title(f"level {level}: {len(nodes_per_level.get(level, ()))} nodes, "
                         f"{int((blocks.level == level).sum())} blocks", fontsize=10)
            ax.set_xlabel(AXIS_NAMES[h])
            ax.set_ylabel(AXIS_NAMES[v])
        fig.suptitle(f"{name} view: immersed-boundary nodes over the blocks of their level")
        # Light compression: the pictures are drawn in a fraction of the default's time.
        fig.savefig(path, pil_kwargs={"compress_level": 1})
