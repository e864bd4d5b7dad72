"""Memory refused before it is spent: what the forest and the nodes will take,
estimated from the body before refining and before building, against what this
process may still take now."""

from __future__ import annotations

import math
import resource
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


def refuse_beyond(what: str, need: int, hint: str, sharing: int = 1) -> None:
    """RoadError when `need` bytes exceed what this process may take now
    (`available(sharing)`)."""
    room, source = available(sharing)
    if need > room:
        raise RoadError(f"{what}, which need about {_size(need)}, more than the {_size(room)} that "
                        f"{source} leaves now: {hint}")


def _size(n: int) -> str:
    for unit, size in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6)):
        if n >= size:
            return f"{n / size:.3g} {unit}"
    return f"{n} bytes"


_FEWER_BLOCKS = "a smaller --depth or --margin, a coarser --spacing or fewer --roots makes fewer blocks"
_FEWER_NODES = "a larger --node-area, a smaller --block-size or a smaller --depth makes fewer nodes"


def refuse_forest(vertices: np.ndarray, triangles: np.ndarray, root_counts, block_size: float, depth: int,
                  margin: float, min_area_lvl0: float, max_area_lvl0: float, sharing: int = 1) -> None:
    """Before refining: RoadError when the blocks and nodes the road will hold
    exceed what this process may take now. `vertices` in forest units."""
    areas = areas_and_centroids(vertices, triangles)[0]
    blocks = expected_blocks(float(areas.sum()), root_counts, block_size, depth, margin)
    nodes = expected_nodes(areas, depth + 1, min_area_lvl0, max_area_lvl0)
    block_bytes, node_bytes = blocks * (BLOCK_BYTES_FOREST + BLOCK_BYTES_AFTER), nodes * NODE_BYTES
    refuse_beyond(f"refining to level {depth} would make about {_count(blocks)} blocks and "
                  f"{_count(nodes)} nodes", block_bytes + node_bytes,
                  _FEWER_NODES if node_bytes > block_bytes else _FEWER_BLOCKS, sharing)


def refuse_nodes(n_blocks: int, levels: int, vertices: np.ndarray, triangles: np.ndarray,
                 min_area_lvl0: float, max_area_lvl0: float, sharing: int = 1) -> None:
    """Before building the nodes of `triangles` on `levels` levels of a forest of
    `n_blocks` blocks, already made: RoadError when what the road will still
    take exceeds what this process may take now."""
    nodes = expected_nodes(areas_and_centroids(vertices, triangles)[0], levels, min_area_lvl0, max_area_lvl0)
    block_bytes, node_bytes = n_blocks * BLOCK_BYTES_AFTER, nodes * NODE_BYTES
    refuse_beyond(f"building the nodes would make about {_count(nodes)} nodes beside the {n_blocks} blocks",
                  block_bytes + node_bytes, _FEWER_NODES if node_bytes > block_bytes else _FEWER_BLOCKS,
                  sharing)


def _count(n: int) -> str:
    return str(n) if n < 10**6 else f"{n:.3g}"
