"""What one road leaves a script: the forest, its nodes and what they reach,
in forest units, with the conversions to the body's units beside them."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from krin import KrinGeometry
from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import area_scale, to_body
from orvex.road.errors import RoadError
from orvex.road.frame import Frame
from orvex.road.outputs import write_outputs

if TYPE_CHECKING:
    import pandas as pd

    from orvex._zorvex.bodynodes import BodyIBMNodes

UNITS = ("body", "forest")


@dataclass(frozen=True, repr=False)
class RoadResult:
    """One road's results. `geometry` holds the triangles the nodes were built
    from (body units), `vertices` the same vertices in forest units; `surface`
    is every node's surface, an index into `surfaces` (-1: a triangle of no
    surface); `summary` the command's summary and `warnings` its warnings, in
    the order met.

    Nodes built in several `stretches` were never all in memory: `nodes` and
    `surface` are None, and `to_dataframe` reads them from the nodes.npz the
    run wrote into `folder` (none without out=)."""

    frame: Frame
    forest: PyForest
    nodes: BodyIBMNodes | None
    affected: np.ndarray  # uint8 per block: reached by a node's kernel
    geometry: KrinGeometry
    vertices: np.ndarray
    surface: np.ndarray | None  # int32 per node, in the order of nodes.nodes
    summary: str
    warnings: list[str]
    stretches: int = 1
    folder: Path | None = None  # where the run wrote its outputs

    def __repr__(self) -> str:
        nodes = f"{len(self.nodes.nodes)} nodes" if self.nodes is not None else f"nodes in {self.stretches} stretches"
        return (f"RoadResult({nodes} of {len(self.surfaces)} surfaces on "
                f"{self.forest.n_blocks} blocks, max level {self.forest.max_lvl}, "
                f"{len(self.warnings)} warnings)")

    def _written(self, what: str) -> Path:
        """The run's nodes.npz, for a result without its nodes in memory."""
        if self.folder is None:
            raise RoadError(f"the nodes were built in {self.stretches} stretches, never all in memory, and the run "
                            f"wrote no files: {what} needs a run with out=, whose nodes.npz it reads")
        return self.folder / "nodes.npz"

    @property
    def surfaces(self) -> list[str]:
        """The body's surface names, in the order of the .krin file."""
        return list(self.geometry.surfaces)

    def to_dataframe(self, units: str = "body") -> pd.DataFrame:
        """One row per node, in the order of nodes.npz: x, y, z, nx, ny, nz,
        area, level, block, surface (categorical, by name). Positions and areas
        in the body's units (area in its units squared) for "body", in lattice
        cells of level 0 for "forest"; the normals are unit vectors in both."""
        # Loaded here: the command never needs it.
        import pandas as pd

        if units not in UNITS:
            raise ValueError(f"units must be one of {', '.join(map(repr, UNITS))}; got {units!r}")
        if self.nodes is None:
            columns = np.load(self._written("to_dataframe"))
            names = ("x", "y", "z", "body_area") if units == "body" else ("pos_x", "pos_y", "pos_z", "area")
            x, y, z, area = (columns[name] for name in names)
            normal = np.stack([columns[f"normal_{c}"] for c in "xyz"], axis=1)
            level, block, surface = columns["lvl"], columns["block"], columns["surface"]
        else:
            records = self.nodes.nodes
            if units == "body":
                pos, area = to_body(self.forest, records["pos"]), records["area"] * area_scale(self.forest)
            else:
                pos, area = records["pos"], records["area"]
            x, y, z = pos[:, 0], pos[:, 1], pos[:, 2]
            normal, level, block, surface = records["normal"], records["lvl"], self.nodes.nodes_block_idx, self.surface
        return pd.DataFrame({
            "x": x, "y": y, "z": z,
            "nx": normal[:, 0], "ny": normal[:, 1], "nz": normal[:, 2],
            "area": area, "level": level, "block": block,
            "surface": pd.Categorical.from_codes(surface, categories=pd.Index(self.surfaces)),
        })

    def write(self, out: str | os.PathLike, pictures: bool = True) -> list[Path]:
        """The command's outputs but body.krin and run.json into the folder `out` (made
        when missing); returns the paths written."""
        out = Path(out)
        if self.nodes is None or self.surface is None:
            raise RoadError(f"the nodes were built in {self.stretches} stretches, never all in memory: their files "
                            f"are those the run wrote{f' into {self.folder}' if self.folder else ''}; run the road "
                            "again with out= for others")
        try:
            out.mkdir(parents=True, exist_ok=True)
            return write_outputs(out, self.forest, self.nodes, self.affected, self.surface, self.vertices,
                                 self.geometry.triangles, pictures=pictures)
        except OSError as e:
            raise RoadError(f"cannot write into {out}: {e.strerror or e}") from None

    def to_pyvista(self, units: str = "body") -> Any:
        """The nodes as a pyvista.PolyData of points, with the point arrays
        normal, area, level, block and surface (its index); needs the extra
        `pip install 'orvex[pyvista]'`."""
        try:
            import pyvista
        except ImportError:
            raise ImportError("to_pyvista needs pyvista: pip install 'orvex[pyvista]'") from None
        table = self.to_dataframe(units)
        points = pyvista.PolyData(table[["x", "y", "z"]].to_numpy())
        points["normal"] = table[["nx", "ny", "nz"]].to_numpy()
        for name in ("area", "level", "block"):
            points[name] = table[name].to_numpy()
        points["surface"] = table["surface"].cat.codes.to_numpy(np.int32)
        return points

