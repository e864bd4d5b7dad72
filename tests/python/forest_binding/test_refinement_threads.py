"""Refinement to a surface gives the same forest for every thread count: the
same blocks under the same indices, the same divisions, the same pickled
bytes, and the forest the single-threaded refinement gave when these digests
were recorded."""
import os

import pytest

from support import digests_under_threads

# Case -> (blocks made, digest of the forest), recorded from the single-threaded refinement.
RECORDED = {
    "torus:5": (82304, "72f34e4555bad23b44112ea9cb3b6f6fd8db8cde3eab05c1a0c31eca5ab72b72"),
    # Blocks are divided in an order that triangle order does not change.
    "torus:5 shuffled": (82304, "72f34e4555bad23b44112ea9cb3b6f6fd8db8cde3eab05c1a0c31eca5ab72b72"),
    "sample levels and box": (47064, "bd3317c0b7deeabb5d49598673834505eb102ca8995d07d722b3930f0c110537"),
}

DIGEST = """
import hashlib, json, pickle, sys
sys.path[:0] = [{tests!r}, {examples!r}]
import numpy as np
from sample_body import body_parts, torus
from orvex.road import size_forest


def refined(name):
    rng = np.random.default_rng(5)
    kind, depth = name.split()[0].split(":") if ":" in name else (name.split()[0], "5")
    corners = (torus((0.0, 0.0, 0.0), 230.0, 110.0, 256, 128) if kind == "torus"
               else np.concatenate(list(body_parts().values())))
    vertices = corners.reshape(-1, 3)
    triangles = np.arange(len(vertices), dtype=np.uint32).reshape(-1, 3)
    if "shuffled" in name:
        triangles = triangles[rng.permutation(len(triangles))]
    frame = size_forest(vertices, depth=int(depth))
    forest, local = frame.make_forest(), frame.to_forest_units(vertices)
    if "levels" in name:
        levels = rng.integers(1, int(depth) + 1, len(triangles)).astype(np.int8)
        made = forest.refine_to_surface(local, triangles, levels, 2.0)
        made += forest.refine_to_surface(local, triangles, int(depth) - 2, 6.0)
        made += forest.refine_box((0.0, 0.0, 0.0), tuple(0.5 * c * forest.block_size for c in forest.root_counts), 3)
    else:
        made = forest.refine_to_surface(local, triangles, int(depth), 1.5)
    return made, forest


def digest(name):
    made, forest = refined(name)
    h = hashlib.sha256(pickle.dumps(forest))
    for column in forest.block_arrays().values():
        h.update(column.tobytes())
    return made, h.hexdigest()


print(json.dumps({{name: digest(name) for name in {names!r}}}))
"""


@pytest.mark.parametrize("threads", [1, 2, 4, os.cpu_count()])
def test_the_forest_is_the_recorded_one_for_every_thread_count(threads):
    assert digests_under_threads(DIGEST, RECORDED, threads)[0] == RECORDED
