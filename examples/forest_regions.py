"""Draws the README's picture of distance bands, a wake box and interior blocks.

    .venv/bin/python examples/forest_regions.py [OUT.png]

A tyre (examples/sample_body.py's torus) in a forest of 4 x 2 x 2 root blocks:
three bands (level 5 within 1 cell, level 4 within 3, level 3 within 6), a
wake box at level 3 behind it, then the interior blocks. Both panels show the
leaves cut by the tyre's middle plane, coloured by level (dark: coarse) and
blue where interior_blocks marks them.
"""
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import PatchCollection  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from sample_body import torus  # noqa: E402

from orvex._zorvex.octree import PyForest  # noqa: E402

BANDS = [(5, 1.0), (4, 3.0), (3, 6.0)]  # level, margin in cells of that level


def main(out):
    centre = np.array([10.0, 8.0, 8.0])
    corners = torus(centre, 5.0, 2.2, 96, 48)
    vertices, index = np.unique(corners.reshape(-1, 3), axis=0, return_inverse=True)
    triangles = index.reshape(-1, 3).astype(np.uint32)
    forest = PyForest((4, 2, 2), 8.0)
    for level, margin in BANDS:
        forest.refine_to_surface(vertices, triangles, level, margin)
    forest.refine_box((17.0, 1.0, 4.0), (32.0, 15.0, 12.0), 3)
    inside = forest.interior_blocks(vertices, triangles)

    arrays = forest.block_arrays()
    lvl, leaf = arrays["level"], arrays["first_child"] < 0
    lo = arrays["corner"] * 8.0
    edge = 8.0 * 0.5**lvl
    cut = leaf & (lo[:, 1] <= centre[1]) & (centre[1] < lo[:, 1] + edge)
    figure, panels = plt.subplots(1, 2, figsize=(9.0, 2.6), dpi=90)
    for panel, title in zip(panels, ["bands of levels 5, 4, 3 and a wake box at 3", "interior blocks"]):
        shades = [plt.cm.viridis(v / 5.0) for v in lvl[cut]]
        if title == "interior blocks":
            shades = ["tab:blue" if i else "white" for i in inside[cut]]
        boxes = [Rectangle((x, z), e, e) for (x, _, z), e in zip(lo[cut], edge[cut])]
        panel.add_collection(PatchCollection(boxes, facecolors=shades, edgecolors="0.3", linewidths=0.3))
        ring = corners.astype(np.float64).mean(axis=1)
        near = np.abs(ring[:, 1] - centre[1]) < 0.2
        panel.plot(ring[near, 0], ring[near, 2], ".", color="tab:red", markersize=0.8)
        panel.set(xlim=(0, 32), ylim=(0, 16), aspect="equal", title=title, xticks=[], yticks=[])
    figure.tight_layout()
    figure.savefig(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "forest_regions.png")
