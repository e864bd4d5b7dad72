"""orvex._zorvex.bodynodes on a body of a million triangles, measured in one run.

    .venv/bin/python bench/module/bench_bodynodes.py [--cells N] [--rows N] [--runs N]

A sphere of 12 * N^2 triangles (N = 300: 1.08M) sits in a 4 x 4 x 4 forest
refined to level 2 along its surface, with some blocks idle and memory indices
shuffled. The sphere comes twice: with its triangles in the order a mesher writes
them (the two triangles of each quad together, rows in order) and shuffled; every
ratio is printed for both and the worse one is the one that counts.

Times `from_geometry` in its three steps (native build, copy, organisation) and
as a whole on the class itself (which organises without the copy), the
relations, `get_affected_blocks_arr` and `build_from_df` on random surface
points. The organisation is set against the strongest peer a user writes in a
few lines: numpy with `find_blocks`, `runned_flags`, `mem_indices` and a stable
sort, given the same records and the same forest. The organisation, the
relations and `build_from_df` also run through a proxy that hides the batch
protocol, so that the module falls back to one forest call per node, and that
fallback against the same steps as a plain Python loop (one run each: they are
slow). Every figure is the median of --runs runs on both sides of a ratio, with
its minor page faults and system time beside it. Child processes measure the
node stage at 1 and 8 threads (ORVEX_THREADS), in both orders, and the peak memory of the
module's work (from_geometry, both relations, the affected mask) against the
node records' bytes, with the memory that work touches first (its minor faults
with transparent huge pages off, each one 4 KiB page).
"""
import argparse
import copy
import json
import os
import resource
import statistics
import subprocess
import sys
import time

# Idle BLAS worker threads would spin beside the single-threaded code under test.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from orvex._zorvex import bodynodes  # noqa: E402
from orvex._zorvex.octree import PyForest  # noqa: E402

TARGET_RATE = 20e6    # organised nodes per second with PyForest, forest work included
TARGET_SPEEDUP = 5.0  # the per-node fallback against the plain Python loop
TARGET_MEMORY = 3.5   # peak memory of the module's work, in node records' bytes (plus the mesh)
TARGET_SCALING = 4.0  # the node stage at 8 threads against 1 thread
CHUNK = 1 << 16       # positions per find_blocks call of the module
CENTER, RADIUS = np.array([2.0, 2.0, 2.0]), 1.5


def sphere(n):
    """A sphere from a cube whose faces are n x n grids: float32 vertices, uint32 triangles."""
    t = np.linspace(-1.0, 1.0, n + 1)
    u, v = np.meshgrid(t, t, indexing="ij")
    r, c = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a, b, cc, d = r * (n + 1) + c, (r + 1) * (n + 1) + c, (r + 1) * (n + 1) + c + 1, r * (n + 1) + c + 1
    # The two triangles of each quad one after the other, as meshers write them.
    cell = np.stack([np.stack([a, b, cc], -1), np.stack([a, cc, d], -1)], -2).reshape(-1, 3)
    verts, tris = [], []
    for axis in range(3):
        for sign in (1.0, -1.0):
            p = np.empty((n + 1, n + 1, 3))
            p[..., axis], p[..., (axis + 1) % 3], p[..., (axis + 2) % 3] = sign, u, v
            p = p.reshape(-1, 3)
            tris.append((cell if sign > 0 else cell[:, [0, 2, 1]]) + sum(map(len, verts)))
            verts.append(p / np.linalg.norm(p, axis=1, keepdims=True) * RADIUS + CENTER)
    return np.concatenate(verts).astype(np.float32), np.concatenate(tris).astype(np.uint32)


def shell_blocks(forest, lvl):
    """Leaves of level lvl whose cube the sphere's surface passes through."""
    edge = 0.5**lvl
    found = []
    for idx in range(forest.n_blocks):
        b = forest.block(idx)
        if b.lvl != lvl or b.children:
            continue
        lo = np.array(b.pos)
        near = np.linalg.norm(np.clip(CENTER, lo, lo + edge) - CENTER)
        far = np.linalg.norm(np.maximum(np.abs(lo - CENTER), np.abs(lo + edge - CENTER)))
        if near <= RADIUS <= far:
            found.append(idx)
    return found


def refined_forest():
    forest = PyForest((4, 4, 4), 1.0)
    for lvl in (0, 1):
        for idx in shell_blocks(forest, lvl):
            if not forest.block(idx).children:
                forest.divide(idx)
    rng = np.random.default_rng(7)
    for idx, m in enumerate(rng.permutation(forest.n_blocks)):
        forest.set_mem_idx(idx, int(m))
    for idx in rng.choice(forest.n_blocks, forest.n_blocks // 10, replace=False):
        forest.set_runned(int(idx), False)
    return forest


def python_organisation(nodes, forest):
    """The organisation step as a plain Python loop over the records."""
    nodes = np.sort(nodes[nodes["lvl"] >= 0], order="lvl")
    keep, mem = [], []
    for record in nodes:
        pos = record["pos"]
        block = forest.find_block((float(pos[0]), float(pos[1]), float(pos[2])), int(record["lvl"]))
        keep.append(block is not None and bool(block.is_runned))
        if keep[-1]:
            mem.append(block.mem_idx)
    nodes = nodes[np.array(keep, dtype=bool)]
    nodes = nodes[np.argsort(mem, kind="stable")]
    nodes["global_idx"] = np.arange(len(nodes))
    return nodes


def numpy_organisation(nodes, forest):
    """The organisation step as a user writes it with numpy and the batch protocol."""
    nodes = nodes[nodes["lvl"] >= 0]
    nodes = nodes[np.argsort(nodes["lvl"], kind="stable")]
    blocks = forest.find_blocks(np.ascontiguousarray(nodes["pos"]), nodes["lvl"])
    keep = blocks >= 0
    keep[keep] = forest.runned_flags[blocks[keep]]
    nodes, blocks = nodes[keep], blocks[keep]
    nodes = nodes[np.argsort(forest.mem_indices[blocks], kind="stable")]
    nodes["global_idx"] = np.arange(len(nodes))
    return nodes


class PerNode:
    """What the per-node path uses of a forest, and not the batch protocol."""

    def __init__(self, forest):
        self.find_block, self.forest_addr = forest.find_block, forest.forest_addr
        self.n_blocks = forest.n_blocks


class Timed(bodynodes.BodyIBMNodes):
    """Stamps the end of the native build (wrapping starts) and of the copy (organisation starts)."""
    stamps = {}

    def _organize_nodes(self, forest):
        Timed.stamps["copied"] = Usage()
        Timed.stamps["raw"] = self.nodes
        super()._organize_nodes(forest)


def time_from_geometry(verts, tris, forest, runs):
    wrap = bodynodes._ptr_to_nodeIBM_array

    def stamped(ptr, length):
        Timed.stamps["built"] = Usage()
        return wrap(ptr, length)

    bodynodes._ptr_to_nodeIBM_array = stamped
    phases = {"native build": [], "copy": [], "organisation": []}
    body = None
    try:
        for _ in range(runs):
            body = None  # each run starts from the same free memory
            Timed.stamps.clear()
            start = Usage()
            body = Timed.from_geometry(verts, tris, forest, 0.0, 0.02, (0, 0, 0), (4, 4, 4))
            end = Usage()
            s = Timed.stamps
            phases["native build"].append(s["built"] - start)
            phases["copy"].append(s["copied"] - s["built"])
            phases["organisation"].append(end - s["copied"])
    finally:
        bodynodes._ptr_to_nodeIBM_array = wrap
    return phases, body, Timed.stamps["raw"]


class Usage:
    """Wall clock, minor page faults and system time at one moment; a difference of two is a Cost."""

    def __init__(self):
        usage = resource.getrusage(resource.RUSAGE_SELF)
        self.wall, self.faults, self.system = time.perf_counter(), usage.ru_minflt, usage.ru_stime

    def __sub__(self, other):
        return Cost(self.wall - other.wall, self.faults - other.faults, self.system - other.system)


class Cost:
    def __init__(self, wall, faults, system):
        self.wall, self.faults, self.system = wall, faults, system


def median(costs):
    """The median of each figure over the runs."""
    return Cost(*(statistics.median(getattr(c, k) for c in costs) for k in ("wall", "faults", "system")))


def shown(cost):
    return f"{cost.wall * 1e3:9.1f} ms ({cost.faults:,.0f} faults, {cost.system:.2f} s system)"


def median_time(fn, runs):
    """(median Cost over `runs` runs of fn, the last result)."""
    costs = []
    for _ in range(runs):
        start = Usage()
        result = fn()
        costs.append(Usage() - start)
    return median(costs), result


def surface_frame(rows):
    rng = np.random.default_rng(11)
    normal = rng.normal(size=(rows, 3))
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    pos = normal * RADIUS + CENTER
    return pd.DataFrame({"x": pos[:, 0], "y": pos[:, 1], "z": pos[:, 2], "area": 1e-4,
                         "nx": normal[:, 0], "ny": normal[:, 1], "nz": normal[:, 2]})


def relations(body, forest):
    body.add_nodes_per_block_relations(forest)
    return body


def numpy_per_level(nodes):
    """The per-level groups as numpy masks, one pass per level."""
    lvl = nodes["lvl"]
    return {level: nodes[lvl == level] for level in np.unique(lvl)}


def status(value):
    """VmRSS or VmHWM of this process, in bytes."""
    with open("/proc/self/status") as f:
        line = next(line for line in f if line.startswith(value + ":"))
    return int(line.split()[1]) * 1024


def shuffled(tris):
    return tris[np.random.default_rng(13).permutation(len(tris))]


def threads_child(cells, runs, shuffle):
    """Median wall seconds of from_geometry under this process's ORVEX_THREADS, printed."""
    verts, tris = sphere(cells)
    if shuffle:
        tris = shuffled(tris)
    forest = refined_forest()
    cost, _ = median_time(lambda: bodynodes.BodyIBMNodes.from_geometry(
        verts, tris, forest, 0.0, 0.02, (0, 0, 0), (4, 4, 4)), runs)
    print(json.dumps(cost.wall))


def small_pages_only():
    """Transparent huge pages off for this process: each minor fault is then one 4 KiB page."""
    import ctypes

    pr_set_thp_disable = 41
    if ctypes.CDLL(None, use_errno=True).prctl(pr_set_thp_disable, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl(PR_SET_THP_DISABLE): {os.strerror(ctypes.get_errno())}")


def memory_child(cells):
    """Peak memory of the module's work above the loaded mesh and forest, and the memory
    it touches first (minor faults, transparent huge pages off), printed as JSON."""
    small_pages_only()
    verts, tris = sphere(cells)
    forest = refined_forest()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak so far was the mesh's making: start counting from here
    base = status("VmRSS")
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    body = bodynodes.BodyIBMNodes.from_geometry(verts, tris, forest, 0.0, 0.02, (0, 0, 0), (4, 4, 4))
    body.add_nodes_per_block_relations(forest)
    body.add_nodes_per_lvl()
    body.get_affected_blocks_arr(forest, 1.0, 0.05)
    touched = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) * 4096
    print(json.dumps({"extra": status("VmHWM") - base, "touched": touched, "records": body.nodes.nbytes,
                      "mesh": verts.nbytes + tris.nbytes}))


def measure_order(name, verts, tris, forest, options):
    """Every figure of one triangle order; returns the ratios that have targets or peers."""
    print(f"\n== triangles {name} ==")
    phases, body, raw = time_from_geometry(verts, tris, forest, options.runs)
    n_raw, n_kept = len(raw), len(body.nodes)
    print(f"from_geometry: {n_raw:,} nodes built, {n_kept:,} kept (medians of {options.runs})")
    for phase, costs in phases.items():
        print(f"  {phase:<13} {shown(median(costs))}")
    # The stamping subclass sees the array it is given, so it gets a copy; the class
    # itself, as the road calls it, organises the native records without one.
    wholes, made = [], [None]
    for _ in range(options.runs):
        made[0] = None  # each run starts from the same free memory
        start = Usage()
        made[0] = bodynodes.BodyIBMNodes.from_geometry(verts, tris, forest, 0.0, 0.02, (0, 0, 0), (4, 4, 4))
        wholes.append(Usage() - start)
    made[0] = None
    print(f"  BodyIBMNodes.from_geometry as a whole {shown(median(wholes))}")
    ours = median(phases["organisation"])
    peer, peer_nodes = median_time(lambda: numpy_organisation(raw, forest), options.runs)
    assert peer_nodes.tobytes() == body.nodes.tobytes(), "the organisations disagree"
    rate = n_raw / ours.wall
    print(f"organisation with PyForest: {rate / 1e6:.2f} M nodes/s "
          f"(target {TARGET_RATE / 1e6:.0f}) {'ok' if rate >= TARGET_RATE else 'MISSED'}")
    print(f"  numpy with find_blocks, runned_flags, mem_indices and a stable sort: {shown(peer)}; "
          f"ours takes {ours.wall / peer.wall:.3f}x its time")
    positions, levels = np.ascontiguousarray(raw["pos"]), np.ascontiguousarray(raw["lvl"])
    chunks = [(positions[i:i + CHUNK], levels[i:i + CHUNK]) for i in range(0, n_raw, CHUNK)]
    search, _ = median_time(lambda: [forest.find_blocks(p, lv) for p, lv in chunks], options.runs)
    print(f"  of which PyForest.find_blocks on the same nodes, {CHUNK} at a time as the module asks: "
          f"{shown(search)} ({n_raw / search.wall / 1e6:.2f} M nodes/s)")
    per_node = time_from_geometry(verts, tris, PerNode(forest), 1)[0]["organisation"][0]
    python, python_nodes = median_time(lambda: python_organisation(raw, forest), 1)
    assert python_nodes.tobytes() == body.nodes.tobytes(), "the organisations disagree"
    speedup = python.wall / per_node.wall
    print(f"  one forest call per node {shown(per_node)}; the same as a plain Python loop {shown(python)} "
          f"(one run each): {speedup:.1f}x faster (target {TARGET_SPEEDUP:.0f}x) "
          f"{'ok' if speedup >= TARGET_SPEEDUP else 'MISSED'}")

    per_block, _ = median_time(lambda: relations(body, forest), options.runs)
    per_node_block, per_node_body = median_time(lambda: relations(copy.copy(body), PerNode(forest)), 1)
    assert per_node_body.nodes_block_idx.tobytes() == body.nodes_block_idx.tobytes()
    assert list(per_node_body.nodes_per_block) == list(body.nodes_per_block)
    print(f"add_nodes_per_block_relations: {shown(per_block)} ({n_kept / per_block.wall / 1e6:.2f} M nodes/s, "
          f"{len(body.nodes_per_block):,} blocks); one forest call per node {shown(per_node_block)} (one run)")
    per_lvl, _ = median_time(body.add_nodes_per_lvl, options.runs)
    numpy_lvl, reference = median_time(lambda: numpy_per_level(body.nodes), options.runs)
    assert list(reference) == list(body.nodes_per_lvl)
    print(f"add_nodes_per_lvl: {shown(per_lvl)} ({n_kept / per_lvl.wall / 1e6:.2f} M nodes/s); "
          f"numpy masks per level {shown(numpy_lvl)} ({per_lvl.wall / numpy_lvl.wall:.2f}x)")
    affected, mask = median_time(lambda: body.get_affected_blocks_arr(forest, 1.0, 0.05), options.runs)
    print(f"get_affected_blocks_arr: {shown(affected)} for {n_kept:,} nodes "
          f"({n_kept / affected.wall / 1e6:.2f} M nodes/s), {int(mask.sum())} blocks marked")
    return {"organisation / numpy peer": ours.wall / peer.wall, "per level / numpy masks": per_lvl.wall / numpy_lvl.wall,
            "per-node fallback speed-up over the Python loop": speedup, "organisation M nodes/s": rate / 1e6}


def thread_scaling(cells, runs, shuffle):
    """Median from_geometry seconds in child processes at 1 and 8 threads."""
    seconds = {}
    for threads in (1, 8):
        child = subprocess.run([sys.executable, __file__, "--threads-child", "--cells", str(cells),
                                "--runs", str(runs)] + (["--shuffled"] if shuffle else []),
                               capture_output=True, text=True, check=True,
                               env=dict(os.environ, ORVEX_THREADS=str(threads)))
        seconds[threads] = json.loads(child.stdout)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=300, help="grid cells per cube face edge")
    parser.add_argument("--rows", type=int, default=100_000, help="DataFrame rows for build_from_df")
    parser.add_argument("--runs", type=int, default=3, help="timed runs per measurement")
    parser.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--threads-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--shuffled", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.memory_child:
        return memory_child(options.cells)
    if options.threads_child:
        return threads_child(options.cells, options.runs, options.shuffled)

    verts, tris = sphere(options.cells)
    forest = refined_forest()
    print(f"body: {len(tris):,} triangles; forest: {forest.n_blocks} blocks, max level {forest.max_lvl}; "
          f"ORVEX_THREADS={os.environ.get('ORVEX_THREADS', 'unset (every core)')}")
    ratios = {name: measure_order(name, verts, t, forest, options)
              for name, t in (("as a mesher writes them", tris), ("shuffled", shuffled(tris)))}

    df = surface_frame(options.rows)
    build = bodynodes.BodyIBMNodes.build_from_df
    df_cost, from_df = median_time(lambda: build(df, forest, (0, 0, 0), (4, 4, 4)), options.runs)
    per_node_df, per_node_frame = median_time(lambda: build(df, PerNode(forest), (0, 0, 0), (4, 4, 4)), 1)
    assert per_node_frame.nodes.tobytes() == from_df.nodes.tobytes()
    print(f"\nbuild_from_df: {shown(df_cost)} for {options.rows:,} rows "
          f"({options.rows / df_cost.wall / 1e6:.2f} M rows/s), {len(from_df.nodes):,} nodes; "
          f"one forest call per node {shown(per_node_df)} (one run)")

    for name, shuffle in (("as a mesher writes them", False), ("shuffled", True)):
        seconds = thread_scaling(options.cells, options.runs, shuffle)
        scaling = seconds[1] / seconds[8]
        print(f"from_geometry, triangles {name}, at 1 thread {seconds[1]:.3f} s, "
              f"at 8 threads {seconds[8]:.3f} s: {scaling:.2f}x (target {TARGET_SCALING:g}x) "
              f"{'ok' if scaling >= TARGET_SCALING else 'MISSED'}")
        ratios[name]["node stage 1 / 8 threads"] = scaling

    child = subprocess.run([sys.executable, __file__, "--memory-child", "--cells", str(options.cells)],
                           capture_output=True, text=True, check=True)
    memory = json.loads(child.stdout)
    ratio = memory["extra"] / memory["records"]
    print(f"peak memory of the module's work above the loaded mesh and forest: "
          f"{memory['extra'] / 1e6:.0f} MB = {ratio:.2f}x the kept node records' "
          f"{memory['records'] / 1e6:.0f} MB (target {TARGET_MEMORY}) "
          f"{'ok' if ratio <= TARGET_MEMORY else 'MISSED'}; mesh arrays {memory['mesh'] / 1e6:.0f} MB")
    print(f"memory the module's work touches first (huge pages off, minor faults x 4 KiB): "
          f"{memory['touched'] / 1e6:.0f} MB = {memory['touched'] / memory['records']:.2f}x the kept records")

    print("\nratios, both orders (the worse counts):")
    for key in ratios["shuffled"]:
        both = [ratios[name][key] for name in ratios]
        print(f"  {key}: " + ", ".join(f"{name} {value:.3f}" for name, value in zip(ratios, both)))


if __name__ == "__main__":
    main()
