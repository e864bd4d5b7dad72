"""The files the road leaves: nodes and blocks for ParaView, the nodes for numpy
and pandas, the block outlines as OBJ. Each is written in chunks from arrays the
road already holds, so writing adds no copy of the nodes."""

from __future__ import annotations

from contextlib import nullcontext
from pathlib import Path

import numpy as np

from orvex._zorvex.octree import PyForest
from orvex.partition import ForestBlocks
from orvex.road.blocks import boxes, to_body
from orvex.road.chunks import CHUNK, chunked
from orvex.road.npz import write_columns
from orvex.road.vtk import VTK_HEXAHEDRON, DataArray, Piece, write_vtk_xml


def node_area_scale(forest: PyForest) -> np.float32:
    """Body area of one forest unit squared; on a forest scaled alike along every axis."""
    sx, sy, sz = np.array(forest.scale, np.float32)
    if not sx == sy == sz:
        raise ValueError(f"the forest's scale {forest.scale} differs between axes: node areas "
                         "have no single factor to the body's units")
    return sx * sx


def write_nodes_vtp(path: Path, forest: PyForest, nodes_per_lvl: dict, progress=None) -> None:
    """VTK PolyData, one piece per level, one vertex cell per node, in body
    coordinates: normal, area (body units squared), level and global_idx."""
    area_scale = node_area_scale(forest)
    pieces = []
    for nodes in nodes_per_lvl.values():
        n = len(nodes)

        def field(make, nodes=nodes, n=n):
            return chunked(n, CHUNK, lambda a, b: make(nodes[a:b]))

        pieces.append(Piece(
            {"NumberOfPoints": n, "NumberOfVerts": n, "NumberOfLines": 0, "NumberOfStrips": 0,
             "NumberOfPolys": 0},
            {"PointData": (' Normals="normal" Scalars="level"', [
                DataArray("normal", np.dtype("<f4"), 3, n, field(lambda r: r["normal"])),
                DataArray("area", np.dtype("<f4"), 1, n, field(lambda r: r["area"] * area_scale)),
                DataArray("level", np.dtype("u1"), 1, n, field(lambda r: r["lvl"])),
                DataArray("global_idx", np.dtype("<i8"), 1, n, field(lambda r: r["global_idx"])),
             ]),
             "Points": ("", [DataArray("Points", np.dtype("<f4"), 3, n,
                                       field(lambda r: to_body(forest, r["pos"])))]),
             "Verts": ("", [
                 DataArray("connectivity", np.dtype("<i8"), 1, n, chunked(n, CHUNK, np.arange)),
                 DataArray("offsets", np.dtype("<i8"), 1, n,
                           chunked(n, CHUNK, lambda a, b: np.arange(a + 1, b + 1))),
             ])}))
    write_vtk_xml(path, "PolyData", pieces, progress)


# Hexahedron corners in VTK's order, as offsets of (x, y, z) from the minimum corner.
_HEX = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], bool)


def _hex_points(forest: PyForest, blocks: ForestBlocks, a: int, b: int) -> np.ndarray:
    lo, hi = boxes(forest, blocks, slice(a, b))
    return np.where(_HEX[None], hi[:, None], lo[:, None]).reshape(-1, 3)


def write_blocks_vtu(path: Path, forest: PyForest, blocks: ForestBlocks, running: np.ndarray,
                     affected: np.ndarray, progress=None, rank: np.ndarray | None = None) -> None:
    """VTK unstructured grid of every block as a hexahedron (8 points of its
    own), with cell data level, leaf, running and affected, and the rank that
    owns the block when `rank` is given."""
    n = len(blocks.level)

    def cells(values):
        return chunked(n, CHUNK, lambda a, b: values[a:b])

    owner = [] if rank is None else [DataArray("rank", np.dtype("<i4"), 1, n, cells(rank))]

    piece = Piece(
        {"NumberOfPoints": 8 * n, "NumberOfCells": n},
        {"CellData": (' Scalars="level"', [
            DataArray("level", np.dtype("u1"), 1, n, cells(blocks.level)),
            DataArray("leaf", np.dtype("u1"), 1, n, cells(blocks.first_child < 0)),
            DataArray("running", np.dtype("u1"), 1, n, cells(running)),
            DataArray("affected", np.dtype("u1"), 1, n, cells(affected)),
            *owner,
         ]),
         "Points": ("", [DataArray("Points", np.dtype("<f4"), 3, 8 * n,
                                   chunked(n, max(1, CHUNK // 8), lambda a, b: _hex_points(forest, blocks, a, b)))]),
         "Cells": ("", [
             DataArray("connectivity", np.dtype("<i8"), 1, 8 * n, chunked(8 * n, CHUNK, np.arange)),
             DataArray("offsets", np.dtype("<i8"), 1, n,
                       chunked(n, CHUNK, lambda a, b: 8 * np.arange(a + 1, b + 1))),
             DataArray("types", np.dtype("u1"), 1, n,
                       chunked(n, CHUNK, lambda a, b: np.full(b - a, VTK_HEXAHEDRON))),
         ])})
    write_vtk_xml(path, "UnstructuredGrid", [piece], progress)


def write_nodes_npz(path: Path, forest: PyForest, nodes: np.ndarray, block_idx: np.ndarray) -> None:
    """The nodes as columns, in the order of `nodes`: the record's own fields in
    forest units (`global_idx`, `pos_x` ..., `normal_x` ..., `area`, `lvl`),
    `block` (the block index) and the body's coordinates `x`, `y`, `z`, `body_area`."""
    n = len(nodes)
    area_scale = node_area_scale(forest)

    def column(make):
        return chunked(n, CHUNK, lambda a, b: make(nodes[a:b]))

    def axis(field, k):
        return column(lambda r: r[field][:, k])

    columns = [("global_idx", "<u8", column(lambda r: r["global_idx"]))]
    columns += [(f"pos_{c}", "<f4", axis("pos", k)) for k, c in enumerate("xyz")]
    columns += [(f"normal_{c}", "<f4", axis("normal", k)) for k, c in enumerate("xyz")]
    columns += [("area", "<f4", column(lambda r: r["area"])), ("lvl", "i1", column(lambda r: r["lvl"])),
                ("block", "<i4", chunked(n, CHUNK, lambda a, b: block_idx[a:b]))]
    columns += [(c, "<f4", column(lambda r, k=k: to_body(forest, r["pos"])[:, k])) for k, c in enumerate("xyz")]
    columns += [("body_area", "<f4", column(lambda r: r["area"] * area_scale))]
    write_columns(path, n, columns)


def write_blocks_obj(path: Path, forest: PyForest) -> None:
    """Every block outline as OBJ lines, in the body's coordinates."""
    path.write_text(forest.to_obj(physical=True))


def write_outputs(out: Path, forest: PyForest, nodes, affected: np.ndarray, blocks: ForestBlocks,
                  pictures: bool = True, progress=None) -> list[Path]:
    """Every output of the road into the folder `out`: nodes.vtp, nodes.npz,
    blocks.vtu, blocks.obj and (with `pictures`) nodes_front/side/top.png.
    `nodes` is a BodyIBMNodes with its relations, `blocks` the forest's
    ForestBlocks, `progress` an optional Progress for the bars. Returns the
    paths written."""
    from orvex.road.pictures import draw_views

    def bar(description):
        return progress.bar(description) if progress is not None else nullcontext()

    written = []
    with bar("nodes.vtp") as b:
        write_nodes_vtp(out / "nodes.vtp", forest, nodes.nodes_per_lvl, b)
    written.append(out / "nodes.vtp")
    write_nodes_npz(out / "nodes.npz", forest, nodes.nodes, nodes.nodes_block_idx)
    written.append(out / "nodes.npz")
    running = np.asarray(forest.runned_flags, np.uint8)
    with bar("blocks.vtu") as b:
        write_blocks_vtu(out / "blocks.vtu", forest, blocks, running, affected, b)
    written.append(out / "blocks.vtu")
    write_blocks_obj(out / "blocks.obj", forest)
    written.append(out / "blocks.obj")
    if pictures:
        written += draw_views(out, forest, blocks, nodes.nodes_per_lvl)
    return written

