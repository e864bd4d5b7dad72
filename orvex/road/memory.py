"""Memory refused before it is spent: what the forest and the nodes will take,
estimated from the body before refining and before building, against what this
process may still take now."""

from __future__ import annotations

import math
import re
import resource
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from orvex.road.errors import RoadError
from orvex.road.summary import areas_and_centroids

# Peak bytes the road holds per block and per node, measured over whole runs
# (bench/road/bench_memory.py: 523 and 388 on the sample body). A block is its
# native record with the array's spare room and the refinement's lists, then the
# block arrays and the OBJ text three times over (native, str, bytes). A node is
# the native result and its copy, the organised array and its relations per
# block and per level.
BLOCK_BYTES_FOREST = 220
BLOCK_BYTES_AFTER = 310
NODE_BYTES = 400

# Blocks divided at level L per A / e_L^2 (A the surface's area, e_L the edge of
# a block of level L): the last level divides the blocks the surface meets, the
# levels above also their neighbours for 2:1 balance (measured on the sample body
# and a sphere, at levels 4 to 8).
_DIVIDED_LAST = 1.5
_DIVIDED_ABOVE = 3.5

_UNLIMITED = 1 << 60
_CGROUP = Path("/sys/fs/cgroup")


def _kib_line(path: Path, key: str) -> int | None:
    try:
        for line in path.read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _number_in(path: Path) -> int | None:
    try:
        return int(path.read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None  # "max" or no such file


def _stat(path: Path, key: str) -> int:
    try:
        for line in path.read_text().splitlines():
            name, _, value = line.partition(" ")
            if name == key:
                return int(value)
    except (OSError, ValueError):
        pass
    return 0


def cgroup_room(membership: Path = Path("/proc/self/cgroup"), mount: Path = _CGROUP) -> int | None:
    """Bytes the process's memory cgroup still admits (its tightest limit less
    what it holds beyond reclaimable file pages), None without a limit.
    `membership` lists the process's groups, `mount` holds the hierarchies."""
    try:
        lines = membership.read_text().splitlines()
    except OSError:
        return None
    room = None
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":  # the unified hierarchy: every level up to the root
            files = ("memory.max", "memory.current", "memory.stat", "inactive_file")
            root = mount
        elif "memory" in controllers.split(","):
            files = ("memory.limit_in_bytes", "memory.usage_in_bytes", "memory.stat", "total_inactive_file")
            root = mount / "memory"
        else:
            continue
        # Inside a container the process's own group is the mount's root.
        folder = root / path.lstrip("/")
        levels = [folder, *folder.parents] if folder.is_dir() else [root]
        for level in levels:
            if not (level == root or root in level.parents):
                break
            limit, used = _number_in(level / files[0]), _number_in(level / files[1])
            if limit is not None and used is not None and limit < _UNLIMITED:
                free = limit - max(0, used - _stat(level / files[2], files[3]))
                room = free if room is None else min(room, free)
    return room


def available(sharing: int = 1) -> tuple[int, str]:
    """Bytes this process may still take now, and what limits it: the memory
    cgroup, the address-space and data-size limits (less what the process
    holds), or the RAM the system has available. The cgroup and the RAM go in
    equal shares to the `sharing` processes (ranks) of this host."""
    status = Path("/proc/self/status")
    found = []
    shared = f", shared by {sharing} ranks," if sharing > 1 else ""
    ram = _kib_line(Path("/proc/meminfo"), "MemAvailable")
    if ram is not None:
        found.append((ram // sharing, f"available RAM (MemAvailable){shared}"))
    cgroup = cgroup_room()
    if cgroup is not None:
        found.append((cgroup // sharing, f"the memory cgroup's limit{shared}"))
    for limit, used, name in ((resource.RLIMIT_AS, "VmSize", "the address-space limit (RLIMIT_AS)"),
                              (resource.RLIMIT_DATA, "VmData", "the data-size limit (RLIMIT_DATA)")):
        soft = resource.getrlimit(limit)[0]
        if soft != resource.RLIM_INFINITY:
            found.append((soft - (_kib_line(status, used) or 0), name))
    if not found:
        return _UNLIMITED, "nothing"
    room, name = min(found)
    return max(0, room), name


def expected_blocks(area: float, root_counts, block_size: float, depth: int, margin: float) -> int:
    """About how many blocks refining to `depth` makes in all, roots included,
    around a surface of `area` forest units squared; `margin` in cells of level
    `depth`."""
    roots = math.prod(root_counts)
    grow = margin * 0.5**depth
    blocks = roots
    for lvl in range(depth):
        edge = block_size * 0.5**lvl
        met = (_DIVIDED_LAST if lvl == depth - 1 else _DIVIDED_ABOVE) * area / edge**2
        # The margin's shell on both sides of the surface.
        met += 2 * grow * area / edge**3
        blocks += 8 * min(met, roots * 8.0**lvl)
    return math.ceil(blocks)


def expected_nodes(areas: np.ndarray, levels: int, min_area_lvl0: float, max_area_lvl0: float) -> int:
    """How many nodes the node builder makes of triangles of `areas` on levels 0
    to `levels` - 1 where the blocks cover the whole surface: a triangle of area a
    splits into 4^k pieces, the fewest within a level's largest area, kept unless
    below its smallest."""
    with np.errstate(divide="ignore"):
        quarters = np.log(areas / max_area_lvl0) / np.log(4.0) - 1e-9  # splits at level 0, unrounded
    total = 0.0
    for lvl in range(levels):
        pieces = 4.0 ** np.maximum(0.0, np.ceil(quarters + lvl))
        total += float(pieces[areas / pieces >= min_area_lvl0 / 4.0**lvl].sum())
    return math.ceil(total)


@dataclass(frozen=True)
class Budget:
    """Bytes the road may still take now, and what limits them (for messages)."""

    room: int
    source: str

    def refuse(self, what: str, need: int, hint: str) -> None:
        """RoadError when `need` bytes exceed the room."""
        if need > self.room:
            raise RoadError(f"{what}, which need about {size_text(need)}, more than the {size_text(max(0, self.room))} "
                            f"that {self.source} leaves now: {hint}")


def budget(memory: int | None = None, sharing: int = 1, share: float = 1.0) -> Budget:
    """What this process may still take now: `memory` bytes in all (--memory)
    less what it holds already, never more than `available(sharing)`; without
    `memory`, that `share` of what is available."""
    room, source = available(sharing)
    if memory is None:
        return Budget(int(room * share), source)
    left = memory - resident()
    return Budget(left, f"--memory {size_text(memory)}") if left <= room else Budget(room, source)


def resident() -> int:
    """Bytes of memory the process holds now (its resident set)."""
    return _kib_line(Path("/proc/self/status"), "VmRSS") or 0


def size_text(n: int) -> str:
    """Bytes as the road's messages give them: 8.59 GB."""
    for unit, size in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6)):
        if n >= size:
            return f"{n / size:.3g} {unit}"
    return f"{n} bytes"


_FEWER_BLOCKS = "a smaller --depth or --margin, a coarser --spacing or fewer --roots makes fewer blocks"
_FEWER_NODES = "a larger --node-area, a smaller --block-size or a smaller --depth makes fewer nodes"
# Nodes built in stretches need only the forest and the mesh whole.
_IN_STRETCHES = "; the nodes go in stretches that fit --memory, but the forest and the mesh must fit whole"


def refuse_forest(vertices: np.ndarray, triangles: np.ndarray, root_counts, block_size: float, depth: int,
                  margin: float, min_area_lvl0: float, max_area_lvl0: float, room: Budget,
                  in_stretches: bool = False, *, areas: np.ndarray | None = None) -> None:
    """Before refining: RoadError when the blocks and nodes the road will hold
    exceed `room`; with `in_stretches`, when the blocks alone do. `vertices` in
    forest units; `areas`, the triangles' (`areas_and_centroids`), when at hand."""
    areas = areas_and_centroids(vertices, triangles)[0] if areas is None else areas
    blocks = expected_blocks(float(areas.sum()), root_counts, block_size, depth, margin)
    block_bytes = blocks * (BLOCK_BYTES_FOREST + BLOCK_BYTES_AFTER)
    if in_stretches:
        room.refuse(f"refining to level {depth} would make about {count_text(blocks)} blocks", block_bytes,
                    _FEWER_BLOCKS + _IN_STRETCHES)
        return
    nodes = expected_nodes(areas, depth + 1, min_area_lvl0, max_area_lvl0)
    node_bytes = nodes * NODE_BYTES
    room.refuse(f"refining to level {depth} would make about {count_text(blocks)} blocks and "
                f"{count_text(nodes)} nodes", block_bytes + node_bytes,
                _FEWER_NODES if node_bytes > block_bytes else _FEWER_BLOCKS)


@dataclass(frozen=True)
class NodesNeed:
    """What building the nodes on a forest already made will take."""

    nodes: int        # expected
    n_blocks: int
    block_bytes: int  # the blocks' arrays and texts still to come
    node_bytes: int

    @property
    def bytes(self) -> int:
        return self.block_bytes + self.node_bytes

    def what(self) -> str:
        return f"building the nodes would make about {count_text(self.nodes)} nodes beside the {self.n_blocks} blocks"

    def hint(self) -> str:
        return _FEWER_NODES if self.node_bytes > self.block_bytes else _FEWER_BLOCKS


def nodes_need(n_blocks: int, levels: int, vertices: np.ndarray, triangles: np.ndarray,
               min_area_lvl0: float, max_area_lvl0: float, *, areas: np.ndarray | None = None) -> NodesNeed:
    """What building the nodes of `triangles` on `levels` levels of a forest of
    `n_blocks` blocks will still take; `areas`, the triangles'
    (`areas_and_centroids`), when at hand."""
    areas = areas_and_centroids(vertices, triangles)[0] if areas is None else areas
    nodes = expected_nodes(areas, levels, min_area_lvl0, max_area_lvl0)
    return NodesNeed(nodes, n_blocks, n_blocks * BLOCK_BYTES_AFTER, nodes * NODE_BYTES)


def refuse_nodes(need: NodesNeed, room: Budget) -> None:
    """Before building the nodes: RoadError when `need` exceeds `room`."""
    room.refuse(need.what(), need.bytes, need.hint())


def refuse_stretch(need: NodesNeed, stretch_nodes: float, room: Budget) -> None:
    """RoadError when the blocks and the nodes of the heaviest stretch (about
    `stretch_nodes`) exceed `room`: the stretches can be no smaller."""
    room.refuse(f"building the nodes beside the {need.n_blocks} blocks would take stretches of at least "
                f"{count_text(round(stretch_nodes))} nodes (a block's nodes go in one stretch)",
                need.block_bytes + round(stretch_nodes * NODE_BYTES), need.hint() + _IN_STRETCHES)


def parse_size(text: str) -> int:
    """Bytes of a size as `--memory` takes it: 8G, 512M, 1.5G, 64k, or plain bytes
    (K, M, G, T: 10^3, 10^6, 10^9, 10^12 bytes, as the road's messages count
    them; in any letter case, an optional B after them)."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kmgt]?)b?\s*", text, re.IGNORECASE)
    if match is None:
        raise ValueError(f"{text!r} is not a size such as 8G, 512M or 1500000000")
    number, unit = match.groups()
    size = float(number) * 1000 ** " kmgt".index(unit.lower() or " ")
    if not 0 < size < 1 << 62:
        raise ValueError(f"{text!r} must be above 0 and below 4 EB")
    return int(size)


def count_text(n: int) -> str:
    """A count as the road's messages give it: exact below a million, else 1.23e+08."""
    return str(n) if n < 10**6 else f"{n:.3g}"
