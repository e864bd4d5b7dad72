"""What the road writes of every node, for nodes.npz and nodes.vtp alike.

One entry per quantity: its columns in nodes.npz (one per component), its point
array in nodes.vtp (None where that file leaves it out), its type in both files
and how a slice of the nodes makes it. A record field keeps the record's own
type, so a new field of the record is one line here.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from orvex._zorvex.bodynodes import nodeIBM_dtype
from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import to_body


@dataclass(frozen=True)
class Rows:
    """A slice of the nodes on `forest`, whose `area_scale` the writer checked
    before its first byte: their records and what the road carries beside them,
    each node's surface index and, for nodes.npz, its block index."""

    forest: PyForest
    area_scale: np.float32
    records: np.ndarray
    surface: np.ndarray
    block_idx: np.ndarray | None = None


@dataclass(frozen=True)
class NodeColumn:
    npz: tuple[str, ...]      # column names in nodes.npz, one per component
    vtp: str | None           # point array of nodes.vtp; "Points" for the positions
    dtype: np.dtype
    values: Callable[[Rows], np.ndarray]  # (n,) or (n, components)
    field: str | None = None  # the record field written as it is

    @property
    def components(self) -> int:
        return len(self.npz)


def _field(name: str, vtp: str | None = None) -> NodeColumn:
    """A record field as it is: a 3-vector as `name_x`, `name_y`, `name_z`."""
    # Frozen: the type is the 128-byte record's own (nodeIBM_dtype), as the solver reads it.
    kind = nodeIBM_dtype[name]
    npz = (name,) if kind.shape == () else tuple(f"{name}_{c}" for c in "xyz")
    return NodeColumn(npz, vtp, kind.base.newbyteorder("<"), lambda rows: rows.records[name], name)


def _block_idx(rows: Rows) -> np.ndarray:
    assert rows.block_idx is not None
    return rows.block_idx


NODE_COLUMNS = [
    _field("global_idx", vtp="global_idx"),
    _field("pos"),
    _field("normal", vtp="normal"),
    _field("area"),  # forest units squared
    _field("lvl", vtp="level"),
    NodeColumn(("block",), None, np.dtype("<i4"), _block_idx),
    # Index into the .krin's surfaces, -1 for a triangle of none; beside the record, which has no room for it.
    NodeColumn(("surface",), "surface", np.dtype("<i4"), lambda rows: rows.surface),
    NodeColumn(("x", "y", "z"), "Points", np.dtype("<f4"),
               lambda rows: to_body(rows.forest, rows.records["pos"])),
    NodeColumn(("body_area",), "area", np.dtype("<f4"),
               lambda rows: rows.records["area"] * rows.area_scale),
]


def npz_values(rows: Rows) -> list[np.ndarray]:
    """The nodes.npz columns of NODE_COLUMNS for `rows`, in order, each quantity made once."""
    values = []
    for column in NODE_COLUMNS:
        made = column.values(rows)
        values += [made] if column.components == 1 else [made[:, k] for k in range(column.components)]
    return values
