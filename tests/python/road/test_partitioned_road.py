"""`mpirun -n P orvex-nodes` on the sample body with 1, 2 and 4 ranks, against
the command run alone: the ranks' nodes together are exactly its nodes."""
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from orvex.road.outputs import first_rank_files, rank_files
from orvex.road.partitioned import surface_runs
from support import ROOT, cell_arrays, installed, orvex_nodes, sphere, write_stl

vtk = pytest.importorskip("vtk")

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the MPI runtime is not built with the sanitizers")

OPTIONS = ["--depth", "3", "--no-pictures", "--no-progress"]


def mpirun(n_ranks, *args, cwd):
    return mpirun_apps([(n_ranks, cwd, args)], cwd=cwd)


def mpirun_apps(apps, cwd, timeout=300):
    """One job of several (ranks, working folder, arguments) groups, as on hosts
    that see different files; a job still running after `timeout` seconds fails."""
    program = shutil.which("mpirun")
    if program is None:
        pytest.fail("mpirun not found: scripts/bootstrap.sh installs openmpi-bin")
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    groups = [["-n", str(n_ranks), "--wdir", str(folder), installed("orvex-nodes"), *map(str, args)]
              for n_ranks, folder, args in apps]
    command = [program, *root, "--oversubscribe", *sum(([":", *g] for g in groups[1:]), groups[0])]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=timeout)


@pytest.fixture(scope="module")
def stl(tmp_path_factory):
    """The sample body's STL folder."""
    folder = tmp_path_factory.mktemp("body") / "stl"
    subprocess.run([sys.executable, str(ROOT / "examples" / "sample_body.py"), str(folder)],
                   check=True, capture_output=True, timeout=120)
    return folder


@pytest.fixture(scope="module")
def alone(tmp_path_factory, stl):
    """(output folder, stdout) of orvex-nodes run alone on the sample body."""
    cwd = tmp_path_factory.mktemp("alone")
    done = orvex_nodes(stl, "--out", "out", *OPTIONS, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return cwd / "out", done.stdout


def npz_rows(path):
    """Every column but the numbering, row by row, as sorted byte strings."""
    columns = dict(np.load(path))
    numbering = columns.pop("global_idx")
    assert np.array_equal(numbering, np.arange(len(numbering)))
    table = np.rec.fromarrays(list(columns.values()), names=list(columns))
    return np.sort(table.view(np.dtype((np.void, table.dtype.itemsize))))


def level_table(stdout):
    return re.search(r"^level .*?\n\n", stdout, re.M | re.S).group(0)


def test_one_rank_is_the_command_run_alone(tmp_path, stl, alone):
    out, stdout = alone
    done = mpirun(1, stl, "--out", "out", *OPTIONS, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # Times and the peak memory are the run's own.
    times = re.compile(r"\(\d+\.\d\d s\)|peak RSS \d+ MB")
    assert times.sub("", done.stdout) == times.sub("", stdout)
    assert (tmp_path / "out" / "nodes.npz").read_bytes() == (out / "nodes.npz").read_bytes()
    assert not list((tmp_path / "out").glob("nodes.r*"))


@pytest.mark.parametrize("n_ranks", [2, 4])
def test_ranks_together_make_exactly_the_nodes_of_the_command_run_alone(tmp_path, stl, alone,
                                                                        n_ranks):
    out, stdout = alone
    done = mpirun(n_ranks, stl, "--out", tmp_path, *OPTIONS, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "body.krin").read_bytes() == (out / "body.krin").read_bytes()
    ranks = [tmp_path / f"nodes.r{r}.npz" for r in range(n_ranks)]
    written = {name for r in range(n_ranks) for name in rank_files(r)} | set(first_rank_files())
    assert {p.name for p in tmp_path.iterdir()} == written | {"body.krin", "run.json"}

    union = np.sort(np.concatenate([npz_rows(path) for path in ranks]))
    assert np.array_equal(union, npz_rows(out / "nodes.npz"))
    blocks = cell_arrays(tmp_path / "blocks.vtu")
    for r, path in enumerate(ranks):
        assert np.all(blocks["rank"][np.load(path)["block"]] == r)
    assert np.array_equal(blocks["affected"], cell_arrays(out / "blocks.vtu")["affected"])
    assert level_table(done.stdout) == level_table(stdout)

    counts = np.array([len(np.load(path)["lvl"]) for path in ranks])
    assert np.all(np.abs(counts - counts.mean()) <= 0.25 * counts.mean()), counts
    rank_rows = re.findall(r"^(\d+)\s+\d+\s+\d+\s+\d+\s+(\d+)\s", done.stdout.split("peak RSS MB")[1],
                           re.M)
    assert [(int(r), int(n)) for r, n in rank_rows] == list(enumerate(counts))


def inward(facets):
    """The facets with their normals and winding turned into the body."""
    return [(tuple(-c for c in normal), p0, p2, p1) for normal, p0, p1, p2 in facets]


def hull_and_pod(folder):
    """A hull (486 triangles, 6 of them small and loose: area 0.0002) and an inward pod."""
    small = [((0.0, 0.0, 1.0), (x, 1.2, 0.0), (x + 0.02, 1.2, 0.0), (x, 1.22, 0.0))
             for x in np.linspace(-1.0, 3.0, 6)]
    write_stl(folder / "hull.stl", sphere(1.0, 16) + small)
    pod = [(normal, *(tuple(c + o for c, o in zip(p, (2.5, 0.0, 0.0))) for p in corners))
           for normal, *corners in sphere(0.5, 12)]
    write_stl(folder / "pod.stl", inward(pod))


@pytest.mark.parametrize("options, dropped, pod_normals", [
    (["--min-area", "0.001"], 6, "inward"),
    (["--outward"], 0, "reversed"),
    (["--min-area", "0.001", "--outward"], 6, "reversed"),
], ids=["dropped", "reversed", "both"])
def test_ranks_build_from_the_triangles_the_checks_kept_and_reversed(tmp_path, options, dropped, pod_normals):
    """Rank 0 alone checks the surfaces; the ranks that read the triangles from
    the file leave out and reverse the same rows."""
    hull_and_pod(tmp_path / "stl")
    single = orvex_nodes(tmp_path / "stl", "--out", tmp_path / "one", *OPTIONS, *options, cwd=tmp_path)
    assert single.returncode == 0, single.stderr
    done = mpirun(3, tmp_path / "one" / "body.krin", "--out", tmp_path / "three", *OPTIONS, *options,
                  cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    surfaces = re.search(r"^surface +index +triangles .*?\n\n", done.stdout, re.M | re.S).group(0)
    assert surfaces in single.stdout
    assert done.stdout.count("surface pod: normals reversed") == (pod_normals == "reversed")
    assert re.search(rf"^hull +\d+ +{486 - dropped} +\d+ +{dropped} ", surfaces, re.M), surfaces
    assert re.search(rf"^pod .* {pod_normals}$", surfaces, re.M), surfaces
    union = np.sort(np.concatenate([npz_rows(tmp_path / "three" / f"nodes.r{r}.npz") for r in range(3)]))
    assert np.array_equal(union, npz_rows(tmp_path / "one" / "nodes.npz"))
    assert level_table(done.stdout) == level_table(single.stdout)
    np.testing.assert_array_equal(cell_arrays(tmp_path / "three" / "blocks.vtu")["affected"],
                                  cell_arrays(tmp_path / "one" / "blocks.vtu")["affected"])


def test_a_surface_losing_its_area_ends_every_rank_with_rank_0s_error(tmp_path):
    hull_and_pod(tmp_path / "stl")
    done = mpirun(3, tmp_path / "stl", "--out", tmp_path / "out", *OPTIONS, "--min-area", "0.6", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.count("orvex-nodes: error: rank 0: surface hull: 100% of its area lies in triangles "
                             "below the area limit 0.6") == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert " forest " not in done.stdout


def test_excluded_blocks_over_ranks_as_alone(tmp_path, alone):
    out, _ = alone
    exclude = ["--exclude-interior", "--bands", "2:2"]
    single = orvex_nodes(out / "body.krin", "--out", tmp_path / "one", *OPTIONS, *exclude, cwd=tmp_path)
    assert single.returncode == 0, single.stderr
    done = mpirun(2, out / "body.krin", "--out", tmp_path / "two", *OPTIONS, *exclude, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    one, two = (cell_arrays(tmp_path / name / "blocks.vtu") for name in ("one", "two"))
    assert not one["running"].all()
    np.testing.assert_array_equal(two["running"], one["running"])
    assert level_table(done.stdout) == level_table(single.stdout)
    sentence = re.search(r"\d+ blocks \(\d+ leaves\) lie wholly inside the closed body", single.stdout).group(0)
    assert sentence in done.stdout


def test_a_bad_input_ends_every_rank_with_one_message(tmp_path):
    done = mpirun(2, tmp_path / "missing", "--out", tmp_path / "out", *OPTIONS, cwd=tmp_path)
    assert done.returncode != 0
    assert done.stderr.count(f"orvex-nodes: error: {tmp_path / 'missing'} does not exist") == 1


def test_a_run_that_cannot_replace_a_file_leaves_the_folder_as_it_was(tmp_path, alone):
    out, _ = alone
    (tmp_path / "nodes.r1.npz").mkdir()
    (tmp_path / "nodes.r5.vtp").write_text("an earlier run's")
    done = mpirun(2, out / "body.krin", "--out", tmp_path, *OPTIONS, cwd=tmp_path)
    assert done.returncode != 0
    assert done.stderr.count(f"orvex-nodes: error: cannot replace {tmp_path / 'nodes.r1.npz'}: it is a folder") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nodes.r1.npz", "nodes.r5.vtp"]


@pytest.mark.parametrize("next_stage, last, options, message", [
    ("read geometry", None, [], "rank 2: cannot read body.krin: No such file or directory"),
    ("forest", "version: [1\n", [], "rank 2: cannot read body.krin: not a YAML document"),
    ("partition", "same", ["--room", "1e6"], "rank 2: the body spans "),
])
def test_one_rank_failing_alone_ends_the_job_with_its_error(tmp_path, alone, next_stage, last, options,
                                                            message):
    """Rank 2 sees another body.krin (none, a broken one) or gets other options,
    as on a host of its own: every rank stops at that stage, none waits for ever."""
    out, _ = alone
    hosts = [tmp_path / "host0", tmp_path / "host1"]
    for host in hosts:
        host.mkdir()
    shutil.copy(out / "body.krin", hosts[0])
    if last == "same":
        shutil.copy(out / "body.krin", hosts[1])
    elif last is not None:
        (hosts[1] / "body.krin").write_text(last)
    args = ["body.krin", "--out", tmp_path / "out", *OPTIONS]
    done = mpirun_apps([(2, hosts[0], args), (1, hosts[1], args + options)], cwd=tmp_path, timeout=60)
    assert done.returncode == 1
    assert done.stderr.count(f"orvex-nodes: error: {message}") == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert f" {next_stage} " not in done.stdout


def test_ranks_without_a_leaf_write_an_empty_piece(tmp_path, alone):
    out, _ = alone
    done = mpirun(3, out / "body.krin", "--out", tmp_path, "--roots", "1", "--depth", "0",
                  "--no-pictures", "--no-progress", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    counts = []
    for rank in range(3):
        reader = vtk.vtkXMLPolyDataReader()
        reader.SetFileName(str(tmp_path / f"nodes.r{rank}.vtp"))
        errors: list[str] = []
        reader.AddObserver("ErrorEvent", lambda _, event, errors=errors: errors.append(event))
        reader.Update()
        assert errors == [], rank
        counts.append(reader.GetOutput().GetNumberOfPoints())
    # The one leaf and all nodes on one rank.
    assert sorted(counts)[:2] == [0, 0] and max(counts) > 0


def test_memory_refused_on_every_rank_with_the_host_shared(tmp_path, alone):
    out, _ = alone
    done = mpirun(2, out / "body.krin", "--out", tmp_path, "--depth", "12", "--no-pictures", "--no-progress",
                  cwd=tmp_path)
    assert done.returncode == 1
    # Rank 0 refines the forest, and sends it to the other rank: both hold it, so
    # each may take half of what the host has.
    assert done.stderr.count("orvex-nodes: error: rank 0: refining to level 12 would make about ") == 1
    assert re.search(r"that (available RAM \(MemAvailable\)|the memory cgroup's limit), shared by 2 ranks, "
                     "leaves now: ", done.stderr), done.stderr


def test_memory_is_each_ranks_budget_without_stretches(tmp_path, alone):
    out, _ = alone
    done = mpirun(2, out / "body.krin", "--out", tmp_path, "--depth", "4", "--memory", "200M", "--no-pictures",
                  "--no-progress", cwd=tmp_path)
    assert done.returncode == 1
    # Refused as without --memory, against it: the ranks build no stretches.
    assert re.search(r"orvex-nodes: error: rank 0: refining to level 4 would make about \d+ blocks and \d+ nodes, "
                     r"which need about .* that --memory 200 MB leaves now: ", done.stderr), done.stderr
    assert not list(tmp_path.glob("nodes.*"))


def test_fewer_ranks_remove_the_files_of_the_ranks_before(tmp_path, alone):
    out, _ = alone
    for n_ranks in (4, 2):
        done = mpirun(n_ranks, out / "body.krin", "--out", tmp_path, *OPTIONS, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    written = {name for r in range(2) for name in rank_files(r)} | set(first_rank_files()) | {"run.json"}
    assert {p.name for p in tmp_path.iterdir()} == written
    record = json.loads((tmp_path / "run.json").read_text())
    assert record["ranks"] == 2 and set(record["files"]) == written


@pytest.mark.parametrize("surface_of", [[], [2], [-1, -1, 0, 0, 0, 1], [0, 1, 0, 1], [3, 3, 3, -1]])
def test_surface_indices_travel_as_runs_and_come_back_whole(surface_of):
    surface_of = np.array(surface_of, np.int32)
    values, lengths = surface_runs(surface_of)
    assert (values[1:] != values[:-1]).all() and (lengths > 0).all()
    back = np.repeat(values, lengths)
    assert back.dtype == np.int32 and back.tolist() == surface_of.tolist()
