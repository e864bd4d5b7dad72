"""What the demo leaves behind: the summary table, the node point file and the pictures."""

from __future__ import annotations

import base64
from pathlib import Path

import numpy as np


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


def _data_array(name: str, values: np.ndarray, vtk_type: str, components: int = 1) -> str:
    raw = np.ascontiguousarray(values).tobytes()
    # Inline binary: base64 of a 64-bit byte count followed by the little-endian data.
    payload = base64.b64encode(np.uint64(len(raw)).tobytes() + raw).decode()
    return (f'<DataArray type="{vtk_type}" Name="{name}" NumberOfComponents="{components}" '
            f'format="binary">{payload}</DataArray>')


def write_vtp(path: Path, positions: np.ndarray, normals: np.ndarray, areas: np.ndarray,
              levels: np.ndarray) -> None:
    """VTK PolyData (.vtp) with one vertex cell per node, opened by ParaView."""
    n = len(positions)
    point_data = "\n".join([
        _data_array("normal", normals.astype("<f4"), "Float32", 3),
        _data_array("area", areas.astype("<f4"), "Float32"),
        _data_array("level", levels.astype("<i4"), "Int32"),
    ])
    path.write_text(
        '<?xml version="1.0"?>\n'
        '<VTKFile type="PolyData" version="1.0" byte_order="LittleEndian" header_type="UInt64">\n'
        "<PolyData>\n"
        f'<Piece NumberOfPoints="{n}" NumberOfVerts="{n}" NumberOfLines="0" '
        'NumberOfStrips="0" NumberOfPolys="0">\n'
        f'<PointData Normals="normal" Scalars="level">\n{point_data}\n</PointData>\n'
        f"<Points>\n{_data_array('Points', positions.astype('<f4'), 'Float32', 3)}\n</Points>\n"
        "<Verts>\n"
        f"{_data_array('connectivity', np.arange(n, dtype='<i8'), 'Int64')}\n"
        f"{_data_array('offsets', np.arange(1, n + 1, dtype='<i8'), 'Int64')}\n"
        "</Verts>\n</Piece>\n</PolyData>\n</VTKFile>\n"
    )


VIEWS = [("front", 1, 2), ("side", 0, 2), ("top", 0, 1)]  # name, horizontal axis, vertical axis
AXIS_NAMES = "xyz"


def draw_views(folder: Path, boxes: np.ndarray, box_levels: np.ndarray, nodes: np.ndarray,
               node_levels: np.ndarray, max_points_per_level: int = 60000) -> list[Path]:
    """One PNG per orthogonal view, one panel per level: the outlines of that
    level's blocks and that level's nodes, in the level's colour.

    `boxes` holds the (lo, hi) corners of every block, shape (B, 2, 3), in the
    nodes' coordinates; `box_levels` their levels.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    levels = sorted(int(l) for l in np.unique(box_levels))
    colours = plt.get_cmap("plasma", len(levels) + 1)
    columns = min(2, len(levels))
    rows = -(-len(levels) // columns)
    rng = np.random.default_rng(0)
    written = []
    for name, h, v in VIEWS:
        span = boxes[:, 1].max(axis=0) - boxes[:, 0].min(axis=0)
        panel_height = 1.2 + 5.5 * float(span[v] / span[h])
        fig, axes = plt.subplots(rows, columns, figsize=(6.5 * columns, panel_height * rows),
                                 dpi=110, squeeze=False, sharex=True, sharey=True)
        for ax in axes.flat[len(levels):]:
            ax.set_visible(False)
        for ax, lvl in zip(axes.flat, levels):
            level_boxes = boxes[box_levels == lvl]
            rects = np.unique(level_boxes[:, :, [h, v]].reshape(len(level_boxes), 4), axis=0)
            segments = []
            for x0, y0, x1, y1 in rects:
                segments += [[(x0, y0), (x1, y0)], [(x1, y0), (x1, y1)],
                             [(x1, y1), (x0, y1)], [(x0, y1), (x0, y0)]]
            ax.add_collection(LineCollection(segments, colors="0.55", linewidths=0.4))
            points = nodes[node_levels == lvl]
            count = len(points)
            if count > max_points_per_level:
                points = points[rng.choice(count, max_points_per_level, replace=False)]
            ax.scatter(points[:, h], points[:, v], s=0.6, color=colours(lvl), linewidths=0)
            ax.set_title(f"level {lvl}: {count} nodes, {len(level_boxes)} blocks", fontsize=10)
            ax.set_aspect("equal")
            ax.set_xlabel(AXIS_NAMES[h])
            ax.set_ylabel(AXIS_NAMES[v])
        ax = axes.flat[0]
        ax.set_xlim(boxes[:, 0, h].min(), boxes[:, 1, h].max())
        ax.set_ylim(boxes[:, 0, v].min(), boxes[:, 1, v].max())
        fig.suptitle(f"{name} view: immersed-boundary nodes over the blocks of their level")
        path = folder / f"nodes_{name}.png"
        fig.savefig(path, bbox_inches="tight")
        plt.close(fig)
        written.append(path)
    return written
