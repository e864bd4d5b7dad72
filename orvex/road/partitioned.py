"""orvex-nodes over MPI ranks: `mpirun -n P orvex-nodes INPUT --out DIR ...`.

Rank 0 reads the whole body, checks its surfaces and refines the forest; every
other rank reads only the vertices and is sent the forest and what the checks
made of the triangles (the rows dropped, the surfaces reversed). The forest is cut along the Morton curve
(orvex.partition), from estimates each rank makes for a slice of the triangles;
each rank then reads the triangles a chunk at a time, edits them as the checks
did, keeps those that reach its own blocks, and builds, relates and writes the nodes of those blocks
(orvex.road.ranks): DIR/nodes.r{rank}.vtp and nodes.r{rank}.npz.
Rank 0 writes the blocks (blocks.obj; blocks.vtu with the owning rank of every
block and the union of the affected masks) and prints the summary with every
rank's figures. A rank that fails tells the others at the end of the stage, once
they are done with it, so that no rank waits for ever on one that stopped.
"""

from __future__ import annotations

import os
import resource
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

import numpy as np

from krin import KrinFormatError, KrinGeometry
from krin.ranges import KrinRanges
from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks
from orvex.partition import Partition, estimate_nodes, partition_of_estimates
from orvex.road.body import Body, body_file, read_body
from orvex.road.chunks import CHUNK
from orvex.road.errors import RoadError
from orvex.road.memory import budget, nodes_need, refuse_nodes
from orvex.road.outputs import OUTPUTS, Made, first_rank_files, rank_files
from orvex.road.ranks import rank_share, share_nodes_and_surfaces
from orvex.road.refinement import Exclusion
from orvex.road.stages import Kernel, NodeSizes, relate
from orvex.road.summary import add_totals, level_figures, level_totals, levels_text, table
from orvex.road.surfaces import TriangleEdits

# How many ranks the launcher started: Open MPI's mpirun, and the PMI of MPICH's
# mpiexec and of Slurm.
_WORLD_SIZE_VARIABLES = ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE")


def mpi_world():
    """mpi4py's world communicator when this process is one of several MPI ranks;
    None when it runs alone or as the only rank."""
    sizes = [os.environ[v] for v in _WORLD_SIZE_VARIABLES if v in os.environ]
    if all(size.strip() == "1" for size in sizes):
        return None
    try:
        from mpi4py import MPI
    except ImportError:
        raise RoadError(f"started as one of {sizes[0]} MPI ranks, but mpi4py is not installed: "
                        "pip install 'orvex[mpi]'") from None
    return MPI.COMM_WORLD if MPI.COMM_WORLD.size > 1 else None


def on_first_rank(world, work: Callable):
    """work() on rank 0 alone; its result, or its RoadError, on every rank."""
    found: tuple[object, str | None] = (None, None)
    if world.rank == 0:
        try:
            found = (work(), None)
        except RoadError as e:
            found = (None, str(e))
    result, failure = world.bcast(found, root=0)
    if failure is not None:
        raise RoadError(failure)
    return result


def shared_body_file(world, sources: Sequence[Path], out: Path, normals: str) -> Body:
    """`body_file` on rank 0 alone, so that STL files are converted once; its
    result (the converter's warnings too), or its error, on every rank."""
    return on_first_rank(world, lambda: body_file(sources, out, normals))


def agreed(world, work: Callable):
    """work() on this rank, alone when `world` is None. Under MPI every rank
    learns whether it failed anywhere: then every rank raises RoadError, naming
    each failed rank and why, so that none waits for ever on one that stopped."""
    if world is None:
        return work()
    try:
        result, failure = work(), None
    except RoadError as e:
        result, failure = None, str(e)
    except MemoryError as e:
        result, failure = None, f"out of memory{': ' + str(e) if str(e) else ''}"
    failures = world.allgather(failure)
    if any(f is not None for f in failures):
        # Ranks that failed alike share one entry.
        ranks: dict[str, list[int]] = {}
        for r, f in enumerate(failures):
            if f is not None:
                ranks.setdefault(f, []).append(r)
        raise RoadError("; ".join(f"rank{'s' if len(rs) > 1 else ''} {', '.join(map(str, rs))}: {f}"
                                  for f, rs in ranks.items()))
    return result


def _on_every_rank(world, work: Callable, report: Callable):
    """agreed(world, work); then report(result) of every rank, gathered on rank 0
    (None on the others)."""
    result = agreed(world, work)
    return result, world.gather(report(result), root=0)


def _peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def ranks_on_host(world) -> int:
    """How many ranks of `world` share this rank's host (and its memory)."""
    from mpi4py import MPI
    host = world.Split_type(MPI.COMM_TYPE_SHARED)
    try:
        return host.size
    finally:
        host.Free()


def read_share(body: Body, rank: int) -> tuple[KrinGeometry | None, KrinRanges]:
    """What rank `rank` reads of the body: rank 0 the whole geometry, and its
    ranges; any other rank (None and) the vertices, with the triangles read a
    range at a time. No collective call."""
    if rank == 0:
        geometry = read_body(body.krin_path, body)
        return geometry, KrinRanges.of(geometry, str(body.krin_path))
    try:
        return None, KrinRanges.from_file(body.krin_path)
    except KrinFormatError as e:
        raise RoadError(f"cannot read {e}") from None
    except OSError as e:
        raise RoadError(f"cannot read {body.krin_path}: {e.strerror or e}") from None


def shared_forest(world, forest: PyForest | None, excluded: Exclusion | None, edits: TriangleEdits | None,
                  surface_of: np.ndarray | None) -> tuple[PyForest, Exclusion | None, TriangleEdits, np.ndarray | None]:
    """Rank 0's refined forest, exclusion, edits of the triangles and surface
    index of each edited triangle (None when rank 0 has none) on every rank."""
    # The forest is sent as its divisions: every copy has the same blocks under
    # the same indices. A surface is a few runs of rows: sent as those runs.
    if world.rank == 0:
        world.bcast((forest, excluded, edits, None if surface_of is None else surface_runs(surface_of)), root=0)
        assert forest is not None and edits is not None
        return forest, excluded, edits, surface_of
    forest, excluded, edits, runs = world.bcast(None, root=0)
    return forest, excluded, edits, None if runs is None else np.repeat(*runs)


def surface_runs(surface_of: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(values, lengths): `surface_of` as runs of equal values, in order, so that
    np.repeat(values, lengths) gives it back."""
    starts = np.flatnonzero(np.r_[True, surface_of[1:] != surface_of[:-1]])[:len(surface_of)]
    return surface_of[starts], np.diff(starts, append=len(surface_of))


def triangle_slice(world, ranges: KrinRanges, edits: TriangleEdits) -> np.ndarray:
    """This rank's slice of the edited triangles: the slices of all ranks hold each once."""
    n, size = ranges.n_triangles, world.size
    start = n * world.rank // size
    return edits.apply(start, ranges.triangles(start, n * (world.rank + 1) // size))


def triangle_chunks(ranges: KrinRanges, edits: TriangleEdits) -> Iterator[np.ndarray]:
    """The edited triangles, from CHUNK rows of the body at a time, as `rank_share` reads them."""
    return (edits.apply(start, rows) for start, rows in ranges.chunks(CHUNK))


def run_ranks(args, world, progress, geometry: KrinGeometry | None, ranges: KrinRanges,
              edits: TriangleEdits, surface_of: np.ndarray, forest: PyForest, vertices: np.ndarray,
              folder: Path, sharing: int = 1, excluded: Exclusion | None = None) -> tuple[dict, str] | None:
    """The stages after the forest, for this rank's blocks, writing into
    `folder`; the summary's figures and text on rank 0, None on the others.
    `geometry`: the body the nodes are built from, on rank 0 only; `ranges`:
    the body's vertices and triangles as read, on every rank, `edits` what
    makes the one of the other, `surface_of` the surface of each edited triangle. `sharing` ranks share
    this rank's host. `excluded`: the blocks marked not running, which hold no
    triangle and so no node of any rank."""
    sizes = NodeSizes(args.node_area, args.min_node_area)
    kernel = Kernel(args.kernel_half_width, args.normal_factor)
    rank, out = world.rank, args.out

    with progress.stage("partition") as s:
        def estimate():
            blocks = ForestBlocks.of(forest)
            return blocks, estimate_nodes(forest, blocks, vertices, triangle_slice(world, ranges, edits),
                                          sizes.min_area, sizes.max_area)

        blocks, weight = agreed(world, estimate)
        cut: Partition = partition_of_estimates(world, blocks, weight)
        s["what"] = f"{world.size} ranks along the Morton curve"

    def own_nodes():
        with progress.stage("nodes") as s:
            share = rank_share(forest, blocks, cut, rank, vertices, triangle_chunks(ranges, edits))
            refuse_nodes(nodes_need(forest.n_blocks, forest.max_lvl + 1, vertices, share.triangles, sizes.min_area,
                                    sizes.max_area), budget(args.memory, sharing))
            nodes, surface = share_nodes_and_surfaces(forest, share, vertices, surface_of, sizes)
            s["what"] = f"rank 0: {len(nodes.nodes)} nodes from {len(share.triangles)} triangles"
        with progress.stage("relations") as s:
            affected = relate(nodes, forest, kernel)
            s["what"] = f"rank 0: {len(nodes.nodes_per_block)} blocks hold nodes"
        return share, nodes, surface, affected

    def nodes_report(result):
        share, nodes, _, affected = result
        return {"blocks": len(share.blocks),
                "leaves": int((blocks.first_child[share.blocks] < 0).sum()),
                "triangles": len(share.triangles), "nodes": len(nodes.nodes),
                "totals": level_totals(nodes.nodes_per_lvl), "affected": affected}

    (share, nodes, surface, affected), reports = _on_every_rank(world, own_nodes, nodes_report)
    union = np.bitwise_or.reduce([r["affected"] for r in reports]) if rank == 0 else None

    # Every block runs somewhere but those excluded: blocks.vtu shows the forest so.
    running = np.ones(len(blocks.level), np.uint8) if excluded is None else excluded.running.astype(np.uint8)
    made = Made(forest, blocks, nodes, union, running, surface, vertices, share.triangles,
                cut.owner() if rank == 0 else None)

    def own_outputs():
        with progress.stage("outputs") as s:
            try:
                for output in OUTPUTS:
                    if output.written_by(rank):
                        output.write([folder / name for name in output.names(rank)], made, None)
            except OSError as e:
                raise RoadError(f"cannot write into {out}: {e.strerror or e}") from None
            s["what"] = _written_text(world.size, out)

    _, figures = _on_every_rank(world, own_outputs, lambda _: {
        "seconds": dict(progress.seconds), "peak_rss_mb": _peak_rss_mb()})
    if rank != 0:
        return None
    assert union is not None and geometry is not None
    counts = level_figures(forest, vertices, geometry.triangles, add_totals(r["totals"] for r in reports), blocks,
                           union, excluded)
    return counts, "\n\n".join([levels_text(counts), _rank_table(reports, figures)])


def _written_text(n_ranks: int, out: Path) -> str:
    """The outputs stage's line: nodes.r{rank}.vtp and ... for ranks 0 to P-1, blocks.vtu, ..."""
    return f"{' and '.join(rank_files('{rank}'))} for ranks 0 to {n_ranks - 1}, {', '.join(first_rank_files())} in {out}"


def _rank_table(reports: list[dict], figures: list[dict]) -> str:
    rows = []
    for rank, (report, figure) in enumerate(zip(reports, figures)):
        seconds = figure["seconds"]
        rows.append([str(rank), report["blocks"], report["leaves"], report["triangles"],
                     report["nodes"], *(round(seconds[stage], 2) for stage in
                                        ("partition", "nodes", "relations", "outputs")),
                     round(figure["peak_rss_mb"])])
    counts = np.array([r["nodes"] for r in reports], dtype=np.float64)
    spread = (counts.max() / counts.mean() - 1) * 100 if counts.mean() > 0 else 0.0
    return "\n".join([
        table(["rank", "blocks", "leaves", "triangles", "nodes", "partition s", "nodes s",
               "relations s", "outputs s", "peak RSS MB"], rows),
        f"Nodes per rank at most {spread:.1f}% above the mean; times are each rank's own.",
    ])
