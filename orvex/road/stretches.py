"""The road in stretches, when the nodes of the whole body would not fit the
memory the road may take.

The forest's blocks are cut along the Morton curve into stretches of about
equal estimated nodes, as the partition cuts them for MPI ranks
(orvex.partition), and the nodes, their relations and the outputs are made a
stretch at a time in this process, only one stretch's nodes in memory: each
stretch marks only its blocks running and is given only the triangles that
reach them (orvex.road.ranks), so its nodes are exactly the single pass's nodes
of its blocks. The blocks keep their memory indices, so a stretch orders its
nodes as the single pass orders them; the nodes are numbered stretch after
stretch. The outputs take each stretch's nodes as they come (a piece per
stretch and level in nodes.vtp, columns spooled for nodes.npz, pixel counts
for the pictures); the blocks' outputs are written once, with the affected
masks of all stretches combined.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from krin import KrinGeometry
from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks
from orvex.partition import Partition, estimate_nodes, partition
from orvex.road.chunks import CHUNK
from orvex.road.errors import RoadError
from orvex.road.memory import NODE_BYTES, Budget, NodesNeed, refuse_stretch
from orvex.road.outputs import Stretched
from orvex.road.progress import Progress
from orvex.road.ranks import rank_share, share_nodes_and_surfaces
from orvex.road.stages import NO_NODES, Kernel, NodeSizes, relate, set_running, triangle_surfaces
from orvex.road.summary import add_totals, level_totals


def stretch_cut(forest: PyForest, blocks: ForestBlocks, vertices: np.ndarray, triangles: np.ndarray,
                sizes: NodeSizes, need: NodesNeed, room: Budget) -> Partition:
    """The fewest stretches along the curve whose heaviest, by the nodes
    estimated for its blocks, fits in `room` beside the blocks (`need`).
    RoadError when even a stretch of one leaf would not."""
    weight = np.zeros(len(blocks.level))
    for start in range(0, len(triangles), CHUNK):  # the estimate's temporaries a chunk at a time
        weight += estimate_nodes(forest, blocks, vertices, triangles[start:start + CHUNK], sizes.min_area,
                                 sizes.max_area)
    fits = (room.room - need.block_bytes) / NODE_BYTES  # nodes one stretch may hold
    if fits <= 0:
        refuse_stretch(need, float(weight.max(initial=0.0)), room)
    leaves = int((blocks.first_child < 0).sum())
    count = min(leaves, max(2, math.ceil(weight.sum() / fits)))
    while True:
        cut = partition(blocks, weight, count)
        heaviest = float(np.bincount(cut.ranks, weights=weight[cut.order], minlength=count).max())
        if heaviest <= fits:
            return cut
        if count == leaves:
            refuse_stretch(need, heaviest, room)
        count = min(leaves, max(count + 1, math.ceil(count * heaviest / fits)))


@dataclass(frozen=True)
class StretchedNodes:
    """What the stretches leave: the nodes' level_totals added up, and the
    blocks that their kernels reach (uint8 per block)."""

    totals: dict[int, tuple[int, int]]
    affected: np.ndarray
    nodes: int


def _numbered(nodes, first: int) -> None:
    """Numbers a stretch's nodes (and their copies by level) from `first` on."""
    nodes.nodes["global_idx"] += np.uint64(first)
    for records in nodes.nodes_per_lvl.values():
        records["global_idx"] += np.uint64(first)


def build_in_stretches(cut: Partition, forest: PyForest, blocks: ForestBlocks, geometry: KrinGeometry,
                       vertices: np.ndarray, sizes: NodeSizes, kernel: Kernel, running: np.ndarray | None,
                       writers: Sequence[Stretched], progress: Progress) -> StretchedNodes:
    """Builds and relates the nodes of every stretch of `cut` in turn and
    gives them to `writers`; the forest is then left running as `running`
    (one bool per block; every block when None), as the single pass leaves it.
    One stage line per stretch."""
    surfaces = triangle_surfaces(geometry)
    affected = np.zeros(forest.n_blocks, np.uint8)
    parts, first = [], 0
    for stretch in range(cut.n_ranks):
        with progress.stage(f"stretch {stretch + 1}/{cut.n_ranks}") as s:
            chunks = (geometry.triangles[start:start + CHUNK] for start in range(0, len(geometry.triangles), CHUNK))
            share = rank_share(forest, blocks, cut, stretch, vertices, chunks, renumber=False)
            if running is not None:  # the blocks excluded stay so, as in the single pass
                set_running(forest, np.asarray(forest.runned_flags, bool) & running)
            nodes, surface = share_nodes_and_surfaces(forest, share, vertices, surfaces, sizes)
            affected |= relate(nodes, forest, kernel)
            _numbered(nodes, first)
            for writer in writers:
                writer.add(nodes, surface)
            parts.append(level_totals(nodes.nodes_per_lvl))
            s["what"] = (f"{len(nodes.nodes)} nodes from {len(share.triangles)} triangles, "
                         f"{len(nodes.nodes_per_block)} blocks hold nodes")
            first += len(nodes.nodes)
        del share, nodes, surface  # before the next stretch's are made
    set_running(forest, np.ones(forest.n_blocks, bool) if running is None else running)
    if first == 0:
        raise RoadError(NO_NODES)
    return StretchedNodes(add_totals(parts), affected, first)
