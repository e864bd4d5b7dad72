"""Every observable result of from_geometry, the relations, the affected mask and
the node sources is the same bytes for every thread count, and the bytes the
single-threaded builder gave when these digests were recorded."""
import os

import pytest

from support import digests_under_threads

# Case -> digest of every result, recorded from the single-threaded build.
RECORDED = {
    "sample:3": (125958, "3f6e54f0d45c3488478c40c00bf9b267cf801aa1e605414754a5887096853de9"),
    "sample:4 idle shuffled": (345940, "c911f0a880f9ec8021b7a2eebd19c268d0805f65c6ecd9af5491184ba5cdc064"),
    "torus:4 shuffled triangles": (992768, "1c92720794f6193c4256b1b09e521da18e2d301241dc62a9b9977a1ca16d8d1e"),
    "plate:2": (23704, "0b0b328748b275821b7fe974eabe4b63ee8f9727088f068fff1a4ba8fe974c39"),
}

DIGEST = """
import hashlib, json, sys
sys.path[:0] = [{tests!r}, {examples!r}]
import numpy as np
from orvex._zorvex.bodynodes import BodyIBMNodes
from orvex._zorvex.octree import node_source_triangles
from support import LIMITS, plate, refined_forest, sample_forest
from sample_body import torus
from orvex.road import refine, size_forest


def case(name):
    kind, depth = name.split()[0].split(":")
    rng = np.random.default_rng(9)
    if kind == "plate":
        forest = refined_forest(idle=[((0.9, 0.9, 0.5), 1)], shuffle=True)
        return (*plate(), forest, 1e-6, 0.001, *LIMITS)
    if kind == "sample":
        body, triangles = sample_forest(int(depth))
        forest, verts, end = body.forest, body.vertices, body.extent
    else:
        corners = torus((0.0, 0.0, 0.0), 230.0, 110.0, 256, 128)
        triangles = np.arange(3 * len(corners), dtype=np.uint32).reshape(-1, 3)
        frame = size_forest(corners.reshape(-1, 3), depth=int(depth))
        forest, verts = frame.make_forest(), frame.to_forest_units(corners.reshape(-1, 3))
        refine(forest, verts, triangles, int(depth), 1.5)
        end = tuple(float(r * forest.block_size) for r in forest.root_counts)
    if "idle" in name:
        for idx in rng.choice(forest.n_blocks, forest.n_blocks // 4, replace=False):
            forest.set_runned(int(idx), False)
    if "shuffled" in name and kind == "sample":
        for idx, m in enumerate(rng.permutation(forest.n_blocks)):
            forest.set_mem_idx(idx, int(m))
    if "shuffled triangles" in name:
        triangles = triangles[rng.permutation(len(triangles))]
    return verts, triangles, forest, 0.0, 1.0, (0.0, 0.0, 0.0), end


def digest(name):
    args = case(name)
    forest = args[2]
    h = hashlib.sha256()
    body = BodyIBMNodes.from_geometry(*args)
    h.update(body.nodes.tobytes())
    h.update(node_source_triangles(*args).tobytes())
    body.add_nodes_per_block_relations(forest)
    body.add_nodes_per_lvl()
    h.update(body.nodes_block_idx.tobytes())
    for block, nodes in body.nodes_per_block.items():
        h.update(np.int64(block.idx).tobytes() + nodes.tobytes())
    for lvl, nodes in body.nodes_per_lvl.items():
        h.update(lvl.tobytes() + nodes.tobytes())
    for normal_factor, size in [(0.0, 1.5), (1.0, 0.25), (0.5, 6.0)]:
        h.update(body.get_affected_blocks_arr(forest, normal_factor, size).tobytes())
    return len(body.nodes), h.hexdigest()


print(json.dumps({{name: digest(name) for name in {names!r}}}))
"""


@pytest.mark.parametrize("threads", [1, 2, 4, os.cpu_count()])
def test_results_are_the_recorded_bytes_for_every_thread_count(threads):
    assert digests_under_threads(DIGEST, RECORDED, threads)[0] == RECORDED


@pytest.mark.parametrize("value", ["0", "many", "1025", "4 "])
def test_an_unusable_thread_count_warns_and_takes_every_core(value):
    digests, stderr = digests_under_threads(DIGEST, ["sample:3"], value)
    assert digests == {"sample:3": RECORDED["sample:3"]}
    warning = (f"warning: ORVEX_THREADS={value} is not a whole number from 1 to 1024; "
               f"using every core ({len(os.sched_getaffinity(0))})\n")
    assert warning in stderr and set(stderr.split(warning)) == {""}
