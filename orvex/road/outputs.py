"""The files the road leaves: nodes and blocks for ParaView, the nodes for numpy
and pandas, the block outlines as OBJ, pictures. Each is written in chunks from
arrays the road already holds, so writing adds no copy of the nodes.

`OUTPUTS` lists them once, for the single-process road, the partitioned road
and the command's help alike."""

from __future__ import annotations

import functools
import os
from collections.abc import Callable
from contextlib import nullcontext
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Protocol

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks, area_scale, boxes
from orvex.road.chunks import Blocked
from orvex.road.forked import all_at_once
from orvex.road.npz import SpooledColumns, write_columns
from orvex.road.pictures import AXIS_NAMES, VIEWS, NodeViews, draw_slices, draw_views
from orvex.road.stages import check_built_on
from orvex.road.vtk import VTK_HEXAHEDRON, AppendedPieces, DataArray, Piece, write_vtk_xml

if TYPE_CHECKING:
    from orvex._zorvex.bodynodes import BodyIBMNodes
    from orvex.road.node_columns import NodeColumn


def _point_array(column: NodeColumn) -> DataArray:
    assert column.vtp is not None
    return DataArray(column.vtp, column.dtype, column.components)


def _node_pieces(forest: PyForest, levels: list[tuple[np.ndarray, np.ndarray]]) -> list[Piece]:
    """One piece per (records, their surface indices) of `levels`, a vertex cell
    per node, with the point arrays of NODE_COLUMNS in body coordinates."""
    from orvex.road.node_columns import NODE_COLUMNS, Rows  # bodynodes, only when writing

    scale = area_scale(forest)
    point_data = [c for c in NODE_COLUMNS if c.vtp not in (None, "Points")]
    points = [c for c in NODE_COLUMNS if c.vtp == "Points"]
    pieces = []
    for nodes, surface in levels:
        n = len(nodes)

        def fill(a, b, nodes=nodes, surface=surface):
            rows = Rows(forest, scale, nodes[a:b], surface[a:b])
            return [c.values(rows) for c in point_data + points] + [np.arange(a, b), np.arange(a + 1, b + 1)]

        pieces.append(Piece(
            {"NumberOfPoints": n, "NumberOfVerts": n, "NumberOfLines": 0, "NumberOfStrips": 0,
             "NumberOfPolys": 0},
            {"PointData": (' Normals="normal" Scalars="level"', [_point_array(c) for c in point_data]),
             "Points": ("", [_point_array(c) for c in points]),
             "Verts": ("", [DataArray("connectivity", np.dtype("<i8"), 1), DataArray("offsets", np.dtype("<i8"), 1)])},
            n, fill))
    return pieces


def _no_nodes() -> tuple[np.ndarray, np.ndarray]:
    from orvex._zorvex.bodynodes import nodeIBM_dtype  # pandas, only when writing

    return np.zeros(0, nodeIBM_dtype), np.zeros(0, np.int32)


def write_nodes_vtp(path: str | os.PathLike[str], forest: PyForest, nodes_per_level: dict, surface: np.ndarray,
                    progress=None) -> None:
    """VTK PolyData, one piece per level, one vertex cell per node, in body
    coordinates, with the point arrays of NODE_COLUMNS; `surface` is the
    surface index of every node by its global_idx. Without any node, one
    empty piece: readers refuse a file with none."""
    levels = [(nodes, surface[nodes["global_idx"]]) for nodes in nodes_per_level.values()]
    write_vtk_xml(path, "PolyData", _node_pieces(forest, levels or [_no_nodes()]), progress)


# Hexahedron corners in VTK's order, as offsets of (x, y, z) from the minimum corner.
_HEX = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], bool)


def _hex_points(forest: PyForest, blocks: ForestBlocks, a: int, b: int) -> np.ndarray:
    lo, hi = boxes(forest, blocks, slice(a, b))
    return np.where(_HEX[None], hi[:, None], lo[:, None]).reshape(-1, 3)


def write_blocks_vtu(path: str | os.PathLike[str], forest: PyForest, blocks: ForestBlocks, running: np.ndarray,
                     affected: np.ndarray, progress=None, rank: np.ndarray | None = None) -> None:
    """VTK unstructured grid of every block as a hexahedron (8 points of its
    own), with cell data level, leaf, running and affected, and the rank that
    owns the block when `rank` is given."""
    n = len(blocks.level)
    cells = [blocks.level, blocks.first_child < 0, running, affected] + ([] if rank is None else [rank])

    def fill(a, b):
        return [values[a:b] for values in cells] + [
            _hex_points(forest, blocks, a, b), np.arange(8 * a, 8 * b), 8 * np.arange(a + 1, b + 1),
            np.full(b - a, VTK_HEXAHEDRON)]

    owner = [] if rank is None else [DataArray("rank", np.dtype("<i4"), 1)]
    piece = Piece(
        {"NumberOfPoints": 8 * n, "NumberOfCells": n},
        {"CellData": (' Scalars="level"', [
            DataArray("level", np.dtype("u1"), 1),
            DataArray("leaf", np.dtype("u1"), 1),
            DataArray("running", np.dtype("u1"), 1),
            DataArray("affected", np.dtype("u1"), 1),
            *owner,
         ]),
         "Points": ("", [DataArray("Points", np.dtype("<f4"), 3, per_row=8)]),
         "Cells": ("", [
             DataArray("connectivity", np.dtype("<i8"), 1, per_row=8),
             DataArray("offsets", np.dtype("<i8"), 1),
             DataArray("types", np.dtype("u1"), 1),
         ])},
        n, fill)
    write_vtk_xml(path, "UnstructuredGrid", [piece], progress)


def _npz_columns() -> list[tuple[str, np.dtype]]:
    from orvex.road.node_columns import NODE_COLUMNS  # bodynodes, only when writing

    return [(name, column.dtype) for column in NODE_COLUMNS for name in column.npz]


def _npz_rows(forest: PyForest, nodes: np.ndarray, block_idx: np.ndarray, surface: np.ndarray) -> Blocked:
    from orvex.road.node_columns import Rows, npz_values  # bodynodes, only when writing

    scale = area_scale(forest)
    return Blocked(len(nodes), [(dtype, 1) for _, dtype in _npz_columns()],
                   lambda a, b: npz_values(Rows(forest, scale, nodes[a:b], surface[a:b], block_idx[a:b])))


def write_nodes_npz(path: str | os.PathLike[str], forest: PyForest, nodes: np.ndarray, block_idx: np.ndarray,
                    surface: np.ndarray) -> None:
    """The nodes as the columns of NODE_COLUMNS, in the order of `nodes`;
    `block_idx` and `surface` are every node's block and surface index."""
    write_columns(path, [name for name, _ in _npz_columns()], _npz_rows(forest, nodes, block_idx, surface))


def write_blocks_obj(path: str | os.PathLike[str], forest: PyForest) -> None:
    """Every block outline as OBJ lines, in the body's coordinates."""
    Path(path).write_text(forest.to_obj(physical=True))


@dataclass(frozen=True)
class Made:
    """What the outputs are written from. Over MPI ranks `nodes` are the rank's
    own; `affected` (the union over the ranks) and `owner` (every block's rank)
    are rank 0's alone. A road in stretches has no `nodes` and `surface`: it
    gives them to the outputs' Stretched writers a stretch at a time."""

    forest: PyForest
    blocks: ForestBlocks
    nodes: BodyIBMNodes | None
    affected: np.ndarray | None
    running: np.ndarray  # uint8 per block
    surface: np.ndarray | None  # int32 per node of `nodes`, in its order
    vertices: np.ndarray  # the body's, forest units
    triangles: np.ndarray
    owner: np.ndarray | None = None


class Stretched(Protocol):
    """An output of the nodes written a stretch of them at a time."""

    def add(self, nodes: BodyIBMNodes, surface: np.ndarray) -> None:
        """The nodes of one stretch, with their relations, and their surface indices."""

    def close(self) -> None:
        """Completes the files once every stretch was added."""


@dataclass(frozen=True)
class Output:
    """Files of the road. Over MPI ranks an output `per_rank` is written by every
    rank for its own blocks, as nodes.r{rank}.vtp for nodes.vtp; any other by rank
    0 alone, once, unless it is not `partitioned` at all. An `optional` one is left
    out by --no-pictures. One written `beside` holds the interpreter's lock for
    long and draws no bar: write_outputs writes it in a child process while
    this one writes the others."""

    files: tuple[str, ...]
    content: str  # for --help
    write: Callable[[list[Path], Made, object], None]  # (paths, made, Progress or None)
    per_rank: bool = False
    partitioned: bool = True
    optional: bool = False
    # Made into a writer for the nodes of a road in stretches (paths, made, stretches); None for an
    # output of the blocks, written once.
    stretched: Callable[[list[Path], Made, int], Stretched] | None = None
    beside: bool = False

    def written_by(self, rank: int) -> bool:
        """Whether `rank` of a partitioned road writes it."""
        return self.per_rank or (self.partitioned and rank == 0)

    def names(self, rank: int | str | None = None) -> list[str]:
        """The file names, those of `rank` for an output per rank."""
        if rank is None or not self.per_rank:
            return list(self.files)
        return [f"{Path(f).stem}.r{rank}{Path(f).suffix}" for f in self.files]

    @property
    def label(self) -> str:
        """The files as one name: nodes_front/side/top.png."""
        if len(self.files) == 1:
            return self.files[0]
        head = os.path.commonprefix(list(self.files))
        tail = os.path.commonprefix([f[::-1] for f in self.files])[::-1]
        return head + "/".join(f[len(head):len(f) - len(tail)] for f in self.files) + tail


def _bar(progress, path: Path):
    return progress.bar(path.name) if progress is not None else nullcontext()


def _nodes_vtp(paths: list[Path], made: Made, progress) -> None:
    assert made.nodes is not None and made.surface is not None
    with _bar(progress, paths[0]) as bar:
        write_nodes_vtp(paths[0], made.forest, made.nodes.nodes_per_lvl, made.surface, bar)


class _StretchedVtp:
    """nodes.vtp with a piece per stretch and level."""

    def __init__(self, paths: list[Path], made: Made, stretches: int):
        self.forest = made.forest
        like = _node_pieces(made.forest, [_no_nodes()])[0]
        self.file = AppendedPieces(paths[0], "PolyData", like, stretches * (int(made.blocks.level.max()) + 1))

    def add(self, nodes: BodyIBMNodes, surface: np.ndarray) -> None:
        levels = nodes.nodes["lvl"]
        self.file.add(_node_pieces(self.forest, [(records, surface[levels == level])
                                                 for level, records in nodes.nodes_per_lvl.items()]))

    def close(self) -> None:
        self.file.close()


def _nodes_npz(paths: list[Path], made: Made, progress) -> None:
    assert made.nodes is not None and made.surface is not None
    write_nodes_npz(paths[0], made.forest, made.nodes.nodes, made.nodes.nodes_block_idx, made.surface)


class _StretchedNpz:
    """nodes.npz, each stretch's columns spooled beside it."""

    def __init__(self, paths: list[Path], made: Made, stretches: int):
        self.forest = made.forest
        columns = _npz_columns()
        self.file = SpooledColumns(paths[0], [name for name, _ in columns], [dtype for _, dtype in columns])

    def add(self, nodes: BodyIBMNodes, surface: np.ndarray) -> None:
        self.file.add(_npz_rows(self.forest, nodes.nodes, nodes.nodes_block_idx, surface))

    def close(self) -> None:
        self.file.close()


def _blocks_vtu(paths: list[Path], made: Made, progress) -> None:
    assert made.affected is not None
    with _bar(progress, paths[0]) as bar:
        write_blocks_vtu(paths[0], made.forest, made.blocks, made.running, made.affected, bar, rank=made.owner)


def _blocks_obj(paths: list[Path], made: Made, progress) -> None:
    write_blocks_obj(paths[0], made.forest)


def _pictures(paths: list[Path], made: Made, progress) -> None:
    assert made.nodes is not None
    draw_views(paths, made.forest, made.blocks, made.nodes.nodes_per_lvl, made.vertices)


class _StretchedPictures:
    """The views, from node counts added up stretch by stretch."""

    def __init__(self, paths: list[Path], made: Made, stretches: int):
        self.paths = paths
        self.views = NodeViews(made.forest, made.blocks, made.vertices)

    def add(self, nodes: BodyIBMNodes, surface: np.ndarray) -> None:
        self.views.add(nodes.nodes_per_lvl)

    def close(self) -> None:
        self.views.draw(self.paths)


def _slices(paths: list[Path], made: Made, progress) -> None:
    assert made.affected is not None
    draw_slices(paths, made.forest, made.blocks, made.affected, made.vertices, made.triangles)


OUTPUTS = [
    Output(("nodes.vtp",), "one piece per level, for ParaView", _nodes_vtp, per_rank=True,
           stretched=_StretchedVtp),
    Output(("nodes.npz",), "one column per field: numpy.load, or pandas.DataFrame(dict(numpy.load(path)))",
           _nodes_npz, per_rank=True, stretched=_StretchedNpz),
    Output(("blocks.vtu",), "every block, with level, leaf, running and affected", _blocks_vtu),
    Output(("blocks.obj",), "every block outline", _blocks_obj, beside=True),
    Output(tuple(f"nodes_{view}.png" for view, _, _ in VIEWS), "the nodes over the blocks of each level",
           _pictures, partitioned=False, optional=True, stretched=_StretchedPictures, beside=True),
    Output(tuple(f"slice_{axis}.png" for axis in AXIS_NAMES),
           "the leaf blocks by level on the mid-plane across each axis, affected ones hatched, and the body's "
           "cross-section", _slices, partitioned=False, optional=True, beside=True),
]


def rank_files(rank: int | str) -> list[str]:
    """The files every rank of a partitioned road writes for its own blocks."""
    return [name for o in OUTPUTS if o.per_rank for name in o.names(rank)]


def first_rank_files() -> list[str]:
    """The files rank 0 of a partitioned road writes once, for every block."""
    return [name for o in OUTPUTS if o.partitioned and not o.per_rank for name in o.names()]


def write_outputs(out: str | os.PathLike[str], forest: PyForest, nodes: BodyIBMNodes, affected: np.ndarray,
                  surface: np.ndarray, vertices: np.ndarray, triangles: np.ndarray,
                  blocks: ForestBlocks | None = None, pictures: bool = True, progress=None) -> list[Path]:
    """Every output of the road into the folder `out` (OUTPUTS; the pictures only
    with `pictures`). `nodes` is a BodyIBMNodes built on `forest` with its
    relations and `affected` their mask (`relate`), `surface` every node's
    surface index (`node_surfaces`), `vertices` (forest units) and `triangles`
    the body's, `blocks` the forest's ForestBlocks (made when not given),
    `progress` an optional Progress for the bars. Returns the paths written."""
    check_built_on(nodes, forest)
    if not all(hasattr(nodes, name) for name in ("nodes_block_idx", "nodes_per_lvl")):
        raise ValueError("the nodes have no relations yet: call relate(nodes, forest) first")
    affected = np.asarray(affected)
    if affected.shape != (forest.n_blocks,):
        raise ValueError(f"affected has shape {affected.shape}, the forest {forest.n_blocks} blocks: "
                         "give the mask relate returned for this forest")
    surface = np.asarray(surface)
    if surface.shape != (len(nodes.nodes),):
        raise ValueError(f"surface has shape {surface.shape}, the nodes number {len(nodes.nodes)}: "
                         "give what node_surfaces returned for these nodes")
    made = Made(forest, ForestBlocks.of(forest) if blocks is None else blocks, nodes, affected,
                np.asarray(forest.runned_flags, np.uint8), surface, vertices, triangles)
    wanted = {output: [Path(out) / name for name in output.names()]
              for output in OUTPUTS if pictures or not output.optional}

    def here() -> None:  # after the forks: no thread of this process runs across them
        for output, paths in wanted.items():
            if not output.beside:
                output.write(paths, made, progress)
    all_at_once([(here, "the node files"), *((functools.partial(output.write, paths, made, None), output.label)
                                             for output, paths in wanted.items() if output.beside)])
    return [path for paths in wanted.values() for path in paths]
