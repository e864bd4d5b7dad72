"""Memory refused before it is spent: the estimates of blocks and nodes against
what the road makes, and the refusal under a small address-space limit."""
import os
import resource
import subprocess

import pytest

from krin import KrinGeometry
from orvex.road import RoadError, build_nodes, memory, refine, size_forest
from orvex.road.stages import NodeSizes
from orvex.road.summary import areas_and_centroids
from support import installed, no_address_limit_under_sanitizer

LIMIT = 2 << 30  # far above what the road needs to start, far below what these runs would take


@pytest.mark.parametrize("depth, node_area", [(3, 1.0), (5, 4.0), (7, 1e30)])
def test_estimates_follow_what_the_road_makes(demo_run, depth, node_area):
    body = KrinGeometry.from_file(demo_run.out / "body.krin")
    frame = size_forest(body.vertices, depth=depth)
    vertices = frame.to_forest_units(body.vertices)
    areas = areas_and_centroids(vertices, body.triangles)[0]
    blocks = memory.expected_blocks(float(areas.sum()), frame.root_counts, frame.block_size, depth, 1.5)
    nodes = memory.expected_nodes(areas, depth + 1, 0.0, node_area)
    forest = frame.make_forest()
    refine(forest, vertices, body.triangles, depth, 1.5)
    assert 0.8 <= blocks / forest.n_blocks <= 1.25, (blocks, forest.n_blocks)
    # Every piece the node builder makes on a forest refined around the whole surface.
    made = len(build_nodes(forest, vertices, body.triangles, NodeSizes(node_area)).nodes)
    assert abs(nodes - made) <= 1e-3 * made, (nodes, made)


def test_node_build_refused_beside_the_blocks(monkeypatch, demo_run):
    body = KrinGeometry.from_file(demo_run.out / "body.krin")
    frame = size_forest(body.vertices, depth=2)
    vertices = frame.to_forest_units(body.vertices)
    nodes = memory.expected_nodes(areas_and_centroids(vertices, body.triangles)[0], 3, 0.0, 1.0)
    need = memory.nodes_need(1000, 3, vertices, body.triangles, 0.0, 1.0)
    assert (need.nodes, need.bytes) == (nodes, 1000 * memory.BLOCK_BYTES_AFTER + nodes * memory.NODE_BYTES)
    for room in (need.bytes, need.bytes - 1):
        monkeypatch.setattr(memory, "available", lambda sharing=1, room=room: (room // sharing, "the test"))
        if room < need.bytes:
            with pytest.raises(RoadError, match=f"about {nodes} nodes beside the 1000 blocks, .* that the test "
                                                f"leaves now: {FEWER_NODES}"):
                memory.refuse_nodes(need, memory.budget())
        else:
            memory.refuse_nodes(need, memory.budget())


@pytest.mark.parametrize("given, sharing, share, room, source", [
    (None, 1, 1.0, 6000, "the test"),
    (None, 2, 0.75, 2250, "the test"),          # a share of what the host's ranks share
    (5000, 1, 1.0, 5000 - 1000, "--memory 5000 bytes"),  # less what the process holds
    (9000, 1, 1.0, 6000, "the test"),           # never more than is available
])
def test_budget(monkeypatch, given, sharing, share, room, source):
    monkeypatch.setattr(memory, "available", lambda sharing=1: (6000 // sharing, "the test"))
    monkeypatch.setattr(memory, "resident", lambda: 1000)
    assert memory.budget(given, sharing, share) == memory.Budget(room, source)


@pytest.mark.parametrize("text, size", [
    ("8G", 8 * 10**9), ("512M", 512 * 10**6), ("1.5g", 1.5e9), ("64kB", 64000), ("2T", 2 * 10**12),
    ("1500000000", 1500000000), (" 3 GB ", 3 * 10**9), (".5M", 500000),
])
def test_sizes(text, size):
    assert memory.parse_size(text) == size


@pytest.mark.parametrize("text", ["", "G", "8X", "-1G", "0", "8 G B", "1e9", "nan", "9000000T"])
def test_sizes_refused(text):
    with pytest.raises(ValueError, match="size|must be above 0"):
        memory.parse_size(text)


V1_NONE = str((1 << 63) - 4096)  # what a group without a limit reports


@pytest.mark.parametrize("membership, files, room", [
    # The unified hierarchy: the tightest level up to the root, less what it holds
    # beyond reclaimable file pages.
    ("0::/a/b\n", {"a/b/memory.max": "max", "a/b/memory.current": "100", "a/memory.max": "1000",
                   "a/memory.current": "600", "a/memory.stat": "anon 500\ninactive_file 100\n"}, 500),
    ("0::/a\n", {"a/memory.max": "max", "a/memory.current": "600", "memory.max": "700", "memory.current": "650"},
     50),
    # The memory controller of the first hierarchy; in a container the group is the mount's root.
    ("5:cpu:/x\n4:memory:/x/y\n", {"memory/memory.limit_in_bytes": "800", "memory/memory.usage_in_bytes": "300",
                                   "memory/memory.stat": "total_inactive_file 50\n"}, 550),
    ("4:memory:/\n", {"memory/memory.limit_in_bytes": V1_NONE, "memory/memory.usage_in_bytes": "300"}, None),
    ("0::/\n", {}, None),
])
def test_cgroup_room(tmp_path, membership, files, room):
    for name, text in files.items():
        (tmp_path / "mount" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "mount" / name).write_text(text + "\n")
    (tmp_path / "cgroup").write_text(membership)
    assert memory.cgroup_room(tmp_path / "cgroup", tmp_path / "mount") == room


def _limits():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))
    resource.setrlimit(resource.RLIMIT_CPU, (60, 60))  # a run that went ahead ends all the same


FEWER_NODES = "a larger --node-area, a smaller --block-size or a smaller --depth makes fewer nodes"
FEWER_BLOCKS = "a smaller --depth or --margin, a coarser --spacing or fewer --roots makes fewer blocks"
IN_STRETCHES = "; the nodes go in stretches that fit --memory, but the forest and the mesh must fit whole"


@no_address_limit_under_sanitizer
@pytest.mark.parametrize("options, refused, hint", [
    # The forest alone would not fit: refused before refining.
    (["--depth", "12"], "refining to level 12 would make about", FEWER_BLOCKS + IN_STRETCHES),
    (["--depth", "12", "--node-area", "1e30"], "refining to level 12 would make about", FEWER_BLOCKS + IN_STRETCHES),
    # A few huge blocks: even a stretch of one would not fit.
    (["--block-size", "1000"], "building the nodes beside the ", FEWER_NODES + IN_STRETCHES),
])
def test_refused_before_the_memory_is_spent(tmp_path, demo_run, options, refused, hint):
    with open(tmp_path / "stdout", "w+") as stdout, open(tmp_path / "stderr", "w+") as stderr:
        child = subprocess.Popen([installed("orvex-nodes"), demo_run.out / "body.krin", "--out", tmp_path / "out",
                                  "--no-pictures", "--no-progress", *options], stdin=subprocess.DEVNULL,
                                 stdout=stdout, stderr=stderr, preexec_fn=_limits)
        _, status, usage = os.wait4(child.pid, 0)
    message = (tmp_path / "stderr").read_text()
    assert os.waitstatus_to_exitcode(status) == 1, message
    assert message.startswith("orvex-nodes: error: " + refused)
    assert "more than the " in message and " that the address-space limit (RLIMIT_AS) leaves now: " in message
    assert message.rstrip().endswith(hint)
    assert (" forest " in (tmp_path / "stdout").read_text()) == refused.startswith("building")
    # Refused with what the interpreter and its modules take, not near the limit.
    assert usage.ru_maxrss * 1024 < LIMIT / 4


def test_a_budget_below_what_the_process_holds_is_refused(tmp_path, demo_run):
    done = subprocess.run([installed("orvex-nodes"), demo_run.out / "body.krin", "--out", tmp_path / "out",
                           "--memory", "1k"], capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    assert done.stderr.startswith("orvex-nodes: error: refining to level 3 would make about ")
    assert "more than the 0 bytes that --memory 1000 bytes leaves now: " in done.stderr
    assert not (tmp_path / "out" / "nodes.npz").exists()
