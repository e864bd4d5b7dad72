"""The road of a body at real size, stage by stage, against krinconv on the same STL.

    .venv/bin/python bench/road/bench_road.py [--cases torus:4,torus:5,torus:6,body:5] [--quads 1024] [--runs 2]

Bodies: the torus of 2 x quads x quads/2 triangles (quads = 1024: 1,048,576) and a
closed rounded box of 12 x 409^2 = 2,007,372 triangles, written as binary STL twice:
in the order a mesher writes them (the two triangles of each quad together, rings
and rows in order) and shuffled. Every ratio is given for both; the worse counts.
For each case (body:depth) and order it measures, each in a child process of its own
and each the best of --runs runs (the same statistic on both sides of every ratio):

- krinconv on the STL (the yardstick: best of three);
- the road from the .krin through the functions of orvex.road: reading, forest
  (sizing and refinement), nodes, relations with the affected-blocks mask, each
  stage timed, and the peak RSS of the child up to there; then, in the same child,
  the organisation step alone again (BodyIBMNodes on the built nodes) for its rate
  and the reader's YAML route on the same file (what every file went through before);
- the whole command `orvex-nodes` with every output, its stage times and peak RSS.

Peak RSS, less the interpreter's and libraries' own before any data (the baseline),
is set against the node records' bytes (nodeIBM_dtype.itemsize per node) plus the mesh arrays.
Minor page faults and system time are printed beside every wall time: first touches of
fresh memory are most of the road's cost. The memory the road touches first is counted
in one more run of its child with transparent huge pages off (every fault one 4 KiB
page): its faults times 4 KiB, set against the records' bytes.
Targets: the road (outputs excluded) at most 10x krinconv, organisation at least
20 M nodes/s, peak RSS at most 3.5x the records plus the mesh, the reader at least
5x its YAML route. Other work on the machine slows every figure; the ratios are
taken within one run.
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import sysconfig
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from sample_body import rounded_box, torus, write_stl  # noqa: E402

from orvex._zorvex.bodynodes import nodeIBM_dtype  # noqa: E402

TARGET_ROAD = 10.0        # road time over krinconv time, at most
TARGET_ORGANISATION = 20e6  # nodes per second, at least
TARGET_MEMORY = 3.5       # peak RSS over (records + mesh), at most, records counted 3.5 times
TARGET_READER = 5.0       # YAML route time over the reader's, at least
RECORD = nodeIBM_dtype.itemsize
SMALL_PAGE = 4096


def scripts(name):
    return str(Path(sysconfig.get_path("scripts")) / name)


ORDERS = ("mesher", "shuffled")


def quads_together(corners, grids):
    """The triangles of `grids` equal grids, each written as all first triangles of its
    quads and then all second ones, put in a mesher's order: each quad's two together."""
    return corners.reshape(grids, 2, -1, 3, 3).transpose(0, 2, 1, 3, 4).reshape(-1, 3, 3)


def write_body(kind, folders, quads):
    """Writes the body into folders[order] for both orders; returns its triangle count."""
    if kind == "torus":
        corners = quads_together(torus((0.0, 0.0, 0.0), 230.0, 110.0, quads, quads // 2), 1)
    else:
        corners = quads_together(rounded_box((0.0, 0.0, 0.0), (2100.0, 900.0, 420.0), 4.0, 409), 6)
    for order in ORDERS:
        folders[order].mkdir(parents=True, exist_ok=True)
        if order == "shuffled":
            corners = corners[np.random.default_rng(5).permutation(len(corners))]
        write_stl(folders[order] / f"{kind}.stl", corners)
    return len(corners)


def run_measured(command):
    """(stdout, wall seconds, peak RSS bytes, minor faults, system seconds): the child is
    waited for with wait4."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = child.stdout.read()
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({child.returncode}):\n{out}{err}")
    return out, seconds, usage.ru_maxrss * 1024, usage.ru_minflt, usage.ru_stime


def best_of(runs, command):
    """run_measured's figures of the fastest of `runs` runs."""
    return min((run_measured(command) for _ in range(runs)), key=lambda r: r[1])


def small_pages_only():
    """Transparent huge pages off for this process: each minor fault is then one 4 KiB page."""
    import ctypes

    pr_set_thp_disable = 41
    if ctypes.CDLL(None, use_errno=True).prctl(pr_set_thp_disable, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl(PR_SET_THP_DISABLE): {os.strerror(ctypes.get_errno())}")


def child_road(krin_path, depth):
    """In the child: the road's stages through orvex.road, printed as JSON."""
    import matplotlib.pyplot  # noqa: F401  (imported by the command: part of the baseline)
    import yaml

    from krin.geometry import KrinGeometry
    from krin.loader import StrictLoader
    from orvex._zorvex.bodynodes import BodyIBMNodes
    from orvex.road import build_nodes, read_body, refine, relate, size_forest
    from orvex.road.stages import Kernel

    # What the interpreter and the libraries hold before any data: not the road's.
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    times, faults, system = {}, {}, {}

    @contextmanager
    def timed(name):
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        yield
        times[name] = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        faults[name], system[name] = after.ru_minflt - before.ru_minflt, after.ru_stime - before.ru_stime

    with timed("read"):
        geometry = read_body(Path(krin_path))
    with timed("forest"):
        frame = size_forest(geometry.vertices, depth=depth)
        forest = frame.make_forest()
        vertices = frame.to_forest_units(geometry.vertices)
        refine(forest, vertices, geometry.triangles, depth, Kernel().half_width)
    with timed("nodes"):
        body = build_nodes(forest, vertices, geometry.triangles)
    with timed("relations"):
        affected = relate(body, forest)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    records = body.nodes
    body = None  # the relations' copies go before the organisation runs again
    with timed("organisation"):
        BodyIBMNodes(records, forest)
    with timed("read_yaml"), open(krin_path, "rb") as stream:
        KrinGeometry._from_document(yaml.load(stream, Loader=StrictLoader))
    mesh = geometry.vertices.nbytes + geometry.triangles.nbytes + sum(s.nbytes for s in geometry.surfaces.values())
    print(json.dumps({"times": times, "faults": faults, "system": system, "peak": peak, "baseline": baseline,
                      "nodes": len(records), "blocks": forest.n_blocks, "affected": int(affected.sum()), "mesh": mesh}))


def stage_times(stdout):
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^\d+ (\w[\w ]*?)\s{2,}.*\((\d+\.\d+) s\)$",
                                                                  stdout, re.M)}


ROAD_STAGES = ("read", "forest", "nodes", "relations")


def measure(kind, depth, order, folder, krin_path, triangles, runs):
    conv = best_of(runs, [scripts("krinconv"), "-d", str(folder), "-o", str(krin_path), "--overwrite"])
    def child(*flags):
        return json.loads(run_measured([sys.executable, __file__, "--child", str(krin_path), str(depth), *flags])[0]
                          .splitlines()[-1])

    roads = [child() for _ in range(runs)]
    road = min(roads, key=lambda r: sum(r["times"][s] for s in ROAD_STAGES))
    small_pages = child("--small-pages")
    with tempfile.TemporaryDirectory() as outputs:
        command_out, command_seconds, command_peak, command_faults, command_system = best_of(
            runs, [scripts("orvex-nodes"), str(krin_path), "--out", outputs, "--depth", str(depth), "--no-progress"])
    return {"case": f"{kind} {triangles} triangles, depth {depth}, {order}", "krinconv": conv[1],
            "krinconv_faults": conv[3], "krinconv_system": conv[4], **road,
            "road": sum(road["times"][s] for s in ROAD_STAGES),
            "road_faults": sum(road["faults"][s] for s in ROAD_STAGES),
            "road_system": sum(road["system"][s] for s in ROAD_STAGES),
            "first_touched": {s: small_pages["faults"][s] * SMALL_PAGE for s in ROAD_STAGES},
            "command": command_seconds, "command_peak": command_peak, "command_faults": command_faults,
            "command_system": command_system, "command_stages": stage_times(command_out)}


def above(row, key):
    """Peak RSS above the baseline."""
    return row[key] - row["baseline"]


def report(rows):
    mb = 1e6
    print("\n| case | nodes | krinconv | read | forest | nodes | relations | road | road / krinconv "
          "| organisation | budget | peak RSS (road) | command | command / krinconv | outputs | peak RSS (command) |")
    print("|---" * 16 + "|")
    for r in rows:
        t = r["times"]
        budget = TARGET_MEMORY * RECORD * r["nodes"] + r["mesh"]

        def cell(stage, r=r):
            return (f"{r['times'][stage]:.2f} s ({r['faults'][stage] / 1e3:.0f} k faults, "
                    f"{r['system'][stage]:.2f} s sys)")

        print(f"| {r['case']} | {r['nodes'] / 1e6:.2f} M "
              f"| {r['krinconv']:.2f} s ({r['krinconv_faults'] / 1e3:.0f} k faults, {r['krinconv_system']:.2f} s sys) "
              f"| {cell('read')} | {cell('forest')} | {cell('nodes')} | {cell('relations')} "
              f"| {r['road']:.2f} s ({r['road_faults'] / 1e3:.0f} k faults, {r['road_system']:.2f} s sys) "
              f"| {r['road'] / r['krinconv']:.1f}x | {r['nodes'] / t['organisation'] / 1e6:.1f} M/s "
              f"| {budget / mb:.0f} MB | {r['peak'] / mb:.0f} MB ({above(r, 'peak') / budget:.2f} of budget) "
              f"| {r['command']:.2f} s ({r['command_faults'] / 1e3:.0f} k faults, {r['command_system']:.2f} s sys) "
              f"| {r['command'] / r['krinconv']:.1f}x | {r['command_stages'].get('outputs', float('nan')):.2f} s "
              f"| {r['command_peak'] / mb:.0f} MB ({above(r, 'command_peak') / budget:.2f} of budget) |")
    worst = {}
    for r in rows:
        case = r["case"].rsplit(", ", 1)[0]
        worst[case] = max(worst.get(case, 0.0), r["road"] / r["krinconv"])
    print("\nroad / krinconv, the worse of both orders: "
          + "; ".join(f"{case} {ratio:.1f}x" for case, ratio in worst.items()))
    print("\n| case | records | first touched: read | forest | nodes | relations | road | road / records |")
    print("|---" * 8 + "|")
    for r in rows:
        touched, records = r["first_touched"], RECORD * r["nodes"]
        print(f"| {r['case']} | {records / mb:.0f} MB | "
              + " | ".join(f"{touched[s] / mb:.0f} MB" for s in ROAD_STAGES)
              + f" | {sum(touched.values()) / mb:.0f} MB | {sum(touched.values()) / records:.2f}x |")
    print(f"\nbaseline RSS (interpreter and libraries, before any data): {rows[0]['baseline'] / mb:.0f} MB")
    for r in rows:
        t = r["times"]
        print(f"reader, {r['case']}: {t['read']:.3f} s, its YAML route {t['read_yaml']:.3f} s "
              f"({t['read_yaml'] / t['read']:.1f}x)")
    failed = []
    for r in rows:
        t = r["times"]
        budget = TARGET_MEMORY * RECORD * r["nodes"] + r["mesh"]
        checks = [(r["road"] / r["krinconv"] <= TARGET_ROAD, f"road {r['road'] / r['krinconv']:.1f}x krinconv"),
                  (r["nodes"] / t["organisation"] >= TARGET_ORGANISATION, "organisation rate"),
                  (above(r, "peak") <= budget, "peak RSS of the road"),
                  (above(r, "command_peak") <= budget, "peak RSS of the command"),
                  (t["read_yaml"] / t["read"] >= TARGET_READER, "reader against its YAML route")]
        failed += [f"{r['case']}: {what}" for ok, what in checks if not ok]
    print(f"\ntargets: road <= {TARGET_ROAD:g}x krinconv, organisation >= {TARGET_ORGANISATION / 1e6:g} M nodes/s, "
          f"peak RSS <= {TARGET_MEMORY:g}x records + mesh, reader >= {TARGET_READER:g}x its YAML route")
    print("missed: " + ("; ".join(failed) if failed else "none"))


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "--child":
        if sys.argv[4:] == ["--small-pages"]:
            small_pages_only()
        child_road(sys.argv[2], int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="torus:4,torus:5,torus:6,body:5",
                        help="comma-separated body:depth, body one of torus, body")
    parser.add_argument("--quads", type=int, default=1024, help="quads around the torus")
    parser.add_argument("--runs", type=int, default=2, help="runs per measurement; the best counts")
    args = parser.parse_args()
    cases = [(c.split(":")[0], int(c.split(":")[1])) for c in args.cases.split(",")]
    if any(kind not in ("torus", "body") for kind, _ in cases):
        parser.error("bodies are torus and body")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        made = {}
        for kind, depth in cases:
            folders = {order: tmp / order / kind for order in ORDERS}
            if kind not in made:
                made[kind] = write_body(kind, folders, args.quads)
            for order in ORDERS:
                row = measure(kind, depth, order, folders[order], tmp / order / f"{kind}.krin", made[kind],
                              args.runs)
                print(json.dumps(row), flush=True)
                rows.append(row)
    report(rows)


if __name__ == "__main__":
    main()
