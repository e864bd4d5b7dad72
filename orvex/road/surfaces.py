"""What the road checks on every surface of the body before it builds nodes:
triangles below the area limit (dropped), corners lost in vertex joining,
open edges, and which way a closed surface's normals point (reversed on
request, so that they point into the fluid).

The edge counts and signed volumes are those of `krinconv --report`, computed
the same way: the volume in double precision over the triangles in order."""

from __future__ import annotations

from dataclasses import dataclass, replace

import numpy as np

from krin import KrinGeometry
from orvex.forest_geometry import triangle_areas
from orvex.road.body import Body
from orvex.road.chunks import BLOCK
from orvex.road.errors import RoadError
from orvex.road.run_warnings import Warnings

# By default a triangle is dropped when its area is below this share of the
# face of a lattice cell of the finest level: far below what a node resolves.
AREA_LIMIT_SHARE = 1e-6
DROPPED_AREA_WARNING = 1e-3   # share of a surface's area
DROPPED_AREA_ERROR = 0.1
COLLAPSED_WARNING = 1e-3      # share of a surface's triangles
JOIN_RESOLUTION = "1e-05"     # the converter's vertex key resolution, in file units


@dataclass(frozen=True)
class SurfaceCheck:
    """One surface of the body as the road found it (or all of them, `name` "all")."""

    name: str
    triangles: int      # kept for the nodes
    vertices: int       # used by the kept triangles
    dropped: int        # by the converter (no area) and below the area limit
    dropped_share: float  # of the surface's area
    collapsed: int      # triangles whose corners were joined into fewer than three vertices
    read: int           # by the converter, or in the .krin given
    open_edges: int     # edges of one triangle only
    volume: float       # signed, as converted (before any reversal)
    reversed: bool

    @property
    def normals(self) -> str:
        """How the surface's normals point: "outward", "inward", "reversed" (to
        outward by the road), "open" (no inside to point from) or "-" (no triangle)."""
        if self.read == self.dropped:
            return "-"
        if self.open_edges:
            return "open"
        return "reversed" if self.reversed else "outward" if self.volume >= 0 else "inward"


def edge_counts(triangles: np.ndarray) -> tuple[int, int]:
    """(open, crowded): the edges used by one triangle, and by more than two."""
    a = triangles.astype(np.uint64)
    edges = np.concatenate([a[:, [0, 1]], a[:, [1, 2]], a[:, [2, 0]]])
    keys = edges.min(axis=1) << np.uint64(32) | edges.max(axis=1)
    _, counts = np.unique(keys, return_counts=True)
    return int((counts == 1).sum()), int((counts > 2).sum())


def signed_volume(vertices: np.ndarray, triangles: np.ndarray) -> float:
    """The volume of the tetrahedra of the triangles and the origin, summed in
    triangle order in double precision (as krinconv sums it)."""
    total = 0.0
    for start in range(0, len(triangles), BLOCK):
        a, b, c = (vertices[triangles[start:start + BLOCK, k]].astype(np.float64) for k in range(3))
        terms = (a[:, 0] * (b[:, 1] * c[:, 2] - b[:, 2] * c[:, 1])
                 + a[:, 1] * (b[:, 2] * c[:, 0] - b[:, 0] * c[:, 2])
                 + a[:, 2] * (b[:, 0] * c[:, 1] - b[:, 1] * c[:, 0]))
        # A running sum, term after term: the same rounding as one loop.
        total = float(np.cumsum(np.concatenate([[total], terms]))[-1])
    return total / 6


def areas_of(vertices: np.ndarray, triangles: np.ndarray) -> np.ndarray:
    """Every triangle's area in the body's units squared, float64."""
    areas = np.empty(len(triangles))
    # Blocks whose temporaries stay in the cache, never fresh pages.
    for start in range(0, len(triangles), BLOCK):
        areas[start:start + BLOCK] = triangle_areas(vertices[triangles[start:start + BLOCK]])
    return areas


def default_area_limit(finest_cell: float) -> float:
    """The area below which a triangle is dropped, for lattice cells of edge
    `finest_cell` (body units) at the finest level."""
    return AREA_LIMIT_SHARE * finest_cell * finest_cell


@dataclass(frozen=True)
class TriangleEdits:
    """What the checks made of the body's triangles, small enough to send to
    ranks that read the triangles from the `.krin` themselves: the rows
    dropped (ascending) and the row ranges [start, stop) reversed."""

    dropped: np.ndarray   # int64, (D,)
    reversed: np.ndarray  # int64, (R, 2)

    @classmethod
    def of(cls, keep: np.ndarray, flip: np.ndarray) -> TriangleEdits:
        """The edits that keep the rows where `keep` and reverse those where `flip`."""
        steps = np.flatnonzero(np.diff(np.concatenate([[False], flip, [False]]).astype(np.int8)))
        return cls(np.flatnonzero(~keep), steps.reshape(-1, 2))

    def apply(self, start: int, rows: np.ndarray) -> np.ndarray:
        """Rows start..start + len(rows) of the body's triangles as the nodes
        take them: reversed where asked, the dropped ones left out, in order."""
        stop = start + len(rows)
        lo, hi = np.searchsorted(self.dropped, [start, stop])
        keep = np.ones(len(rows), bool)
        keep[self.dropped[lo:hi] - start] = False
        # +1 where a reversed range begins within the rows, -1 where it ends.
        ranges = np.clip(self.reversed, start, stop) - start
        ranges = ranges[ranges[:, 0] < ranges[:, 1]]
        steps = np.zeros(len(rows) + 1, np.int64)
        np.add.at(steps, ranges[:, 0], 1)
        np.add.at(steps, ranges[:, 1], -1)
        flip = np.cumsum(steps[:-1]) > 0
        if flip.any():
            rows = rows.copy()
            rows[flip] = rows[flip][:, [0, 2, 1]]
        return rows if keep.all() else rows[keep]


def check_surfaces(geometry: KrinGeometry, body: Body, area_limit: float, outward: bool,
                   warnings: Warnings, note=print) -> tuple[KrinGeometry, list[SurfaceCheck], TriangleEdits]:
    """The geometry the nodes are built from, a check of every surface in
    byte order of the names, then of the whole body ("all"), and the edits
    that make the geometry's triangles from the body's.

    A triangle is dropped when its area is below `area_limit` (body units
    squared) or zero. With `outward`, every closed surface of negative volume
    is reversed (`note` tells each); without it, such a surface is a warning.
    Raises RoadError when a surface loses more than a tenth of its area."""
    mesh = _Mesh(geometry, area_limit)
    names = sorted(geometry.surfaces, key=lambda n: n.encode("utf-8", "surrogateescape"))
    checks = []
    flip = np.zeros(len(geometry.triangles), bool)
    for name in names:
        indices = geometry.surfaces[name]
        check = mesh.check(name, indices, body.dropped.get(name, 0))
        if check.normals == "inward" and outward:
            flip[indices] = True
            check = replace(check, reversed=True)
            note(f"surface {name}: normals reversed to point into the fluid (signed volume {check.volume:.7g})")
        elif check.normals == "inward":
            warnings.warn(f"surface {name} is closed and its normals point into the body "
                          f"(signed volume {check.volume:.7g}); --outward reverses them")
        _warn_about(check, area_limit, warnings)
        checks.append(check)
    whole = mesh.check("all", np.arange(len(geometry.triangles)), sum(body.dropped.values()))
    checks.append(replace(whole, reversed=bool(flip.any())))
    edits = TriangleEdits.of(mesh.keep, flip)
    return _kept(geometry, edits, mesh.keep), checks, edits


class _Mesh:
    """The per-triangle facts that every surface's check takes its share of."""

    def __init__(self, geometry: KrinGeometry, area_limit: float):
        self.vertices, self.triangles = geometry.vertices, geometry.triangles
        self.areas = areas_of(self.vertices, self.triangles)
        self.keep = (self.areas >= area_limit) & (self.areas > 0)
        t = self.triangles
        self.collapsed = (t[:, 0] == t[:, 1]) | (t[:, 1] == t[:, 2]) | (t[:, 0] == t[:, 2])
        # A surface of every triangle in order has the whole body's figures.
        self._whole: tuple[int, int, float] | None = None

    def _used_vertices(self, triangles: np.ndarray) -> int:
        used = np.zeros(len(self.vertices), bool)
        used[triangles.ravel()] = True
        return int(used.sum())

    def _shape(self, indices: np.ndarray, kept: np.ndarray) -> tuple[int, int, float]:
        """The vertices the kept triangles of `indices` use, their open edges and signed volume."""
        whole = len(indices) == len(self.triangles) and np.array_equal(indices, np.arange(len(indices)))
        if whole and self._whole is not None:
            return self._whole
        own = self.triangles[indices]
        shape = self._used_vertices(own[kept]), edge_counts(own)[0], signed_volume(self.vertices, own)
        if whole:
            self._whole = shape
        return shape

    def check(self, name: str, indices: np.ndarray, converter_dropped: int) -> SurfaceCheck:
        kept, areas = self.keep[indices], self.areas[indices]
        total = float(areas.sum())
        vertices, open_edges, volume = self._shape(indices, kept)
        return SurfaceCheck(
            name, triangles=int(kept.sum()), vertices=vertices,
            dropped=int((~kept).sum()) + converter_dropped,
            dropped_share=float(areas[~kept].sum()) / total if total > 0 else 0.0,
            collapsed=int(self.collapsed[indices].sum()), read=len(indices) + converter_dropped,
            open_edges=open_edges, volume=volume, reversed=False)


def _warn_about(check: SurfaceCheck, area_limit: float, warnings: Warnings) -> None:
    name, share, read = check.name, 100 * check.dropped_share, check.read
    if read == 0:
        warnings.warn(f"surface {name} holds no triangle")
    if check.dropped_share > DROPPED_AREA_ERROR:
        raise RoadError(f"surface {name}: {share:.3g}% of its area lies in triangles below the area "
                        f"limit {area_limit:.3g} and would be dropped; --min-area A sets the limit in "
                        f"the body's units squared (--min-area 0 keeps every triangle with an area)")
    if check.dropped_share > DROPPED_AREA_WARNING:
        warnings.warn(f"surface {name}: {check.dropped} triangles below the area limit {area_limit:.3g} "
                      f"dropped, {share:.3g}% of its area (--min-area sets the limit)")
    if check.collapsed > COLLAPSED_WARNING * read:
        warnings.warn(f"surface {name}: {check.collapsed} of {read} triangles lost a corner when krinconv "
                      f"joined corners closer than {JOIN_RESOLUTION} file units; details that small are "
                      "merged (a body in metres loses those below 10 um: give it in mm)")


def _kept(geometry: KrinGeometry, edits: TriangleEdits, keep: np.ndarray) -> KrinGeometry:
    """The geometry with the edited triangles; each surface names its kept triangles anew."""
    triangles = edits.apply(0, geometry.triangles)
    if keep.all():
        return KrinGeometry(geometry.vertices, triangles, geometry.surfaces, geometry.version)
    position = np.cumsum(keep) - 1
    surfaces = {name: position[indices[keep[indices]]] for name, indices in geometry.surfaces.items()}
    return KrinGeometry(geometry.vertices, triangles, surfaces, geometry.version)
