"""orvex.road.run: the command's road in one call, its results as a table in
body or forest units, written on request, and the command's refusals as
exceptions."""
import json
import re
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from orvex.road import OptionError, RoadError, RoadResult, run
from support import orvex_nodes, run_python, write_stl

# Two parts: a 2 x 1 x 1 box (area 10) and a unit cube (area 6) beside it,
# its normals stored inward (a warning).
PARTS = {"long": ((0, 0, 0), (2, 1, 1), False), "cube": ((3, 0, 0), (4, 1, 1), True)}
AREAS = {"long": 10.0, "cube": 6.0}
FAST = {"depth": 2, "no_pictures": True}


def box(lo, hi, inward):
    """The box's twelve triangles as STL facets (normal, corners)."""
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    facets = []
    for axis in range(3):
        u, v = [a for a in range(3) if a != axis]
        for side in (0, 1):
            quad = []
            for du, dv in ((0, 0), (1, 0), (1, 1), (0, 1)):
                bits = np.zeros(3, bool)
                bits[[axis, u, v]] = side, du, dv
                quad.append(tuple(np.where(bits, hi, lo)))
            normal = np.zeros(3)
            normal[axis] = (1.0 if side else -1.0) * (-1.0 if inward else 1.0)
            facets += [(tuple(normal), quad[0], quad[1], quad[2]), (tuple(normal), quad[0], quad[2], quad[3])]
    return facets


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    folder = tmp_path_factory.mktemp("body") / "parts"
    for name, (lo, hi, inward) in PARTS.items():
        write_stl(folder / f"{name}.stl", box(lo, hi, inward))
    return folder


@pytest.fixture(scope="module")
def result(parts):
    return run(parts, quiet=True, **FAST)


def npz(path):
    with np.load(path) as f:
        return {k: f[k] for k in f.files}


@pytest.mark.parametrize("path_type", [str, Path], ids=["str", "Path"])
def test_run_is_the_command(tmp_path, parts, path_type):
    done = orvex_nodes(parts, "--out", tmp_path / "command", "--depth", "2", "--no-pictures")
    assert done.returncode == 0, done.stderr
    result = run(path_type(parts), path_type(tmp_path / "api"), **FAST)
    command, api = npz(tmp_path / "command" / "nodes.npz"), npz(tmp_path / "api" / "nodes.npz")
    assert command.keys() == api.keys()
    for key in command:
        np.testing.assert_array_equal(api[key], command[key], err_msg=key)
    assert sorted(p.name for p in (tmp_path / "api").iterdir()) == sorted(
        p.name for p in (tmp_path / "command").iterdir())
    peak = re.compile(r"peak RSS \d+ MB")  # each process's own
    assert peak.sub("", done.stdout).endswith("\n\n" + peak.sub("", result.summary) + "\n")
    shown = [line.split("warning: ", 1)[1] for line in done.stderr.splitlines() if "warning: " in line]
    assert result.warnings == shown and any("cube is closed and its normals point into" in w for w in shown)
    assert isinstance(result, RoadResult) and result.surfaces == ["cube", "long"]
    assert repr(result) == (f"RoadResult({len(api['x'])} nodes of 2 surfaces on {result.forest.n_blocks} blocks, "
                            "max level 2, 2 warnings)")


def test_without_out_nothing_is_written_until_asked(tmp_path, parts, result, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert sorted(p.name for p in parts.iterdir()) == ["cube.stl", "long.stl"]
    assert list(tmp_path.iterdir()) == []
    written = result.write(str(tmp_path / "later"), pictures=False)
    assert {p.name for p in written} == {"nodes.vtp", "nodes.npz", "blocks.vtu", "blocks.obj"}
    table = result.to_dataframe()
    nodes = npz(tmp_path / "later" / "nodes.npz")
    for column, key in [("x", "x"), ("y", "y"), ("z", "z"), ("nx", "normal_x"), ("area", "body_area"),
                        ("level", "lvl"), ("block", "block")]:
        np.testing.assert_array_equal(table[column].to_numpy(), nodes[key], err_msg=column)


def test_dataframe_areas_are_the_mesh_areas(result):
    table = result.to_dataframe().astype({"area": np.float64})
    assert list(table.columns) == ["x", "y", "z", "nx", "ny", "nz", "area", "level", "block", "surface"]
    levels = sorted(table["level"].unique())
    assert levels == [0, 1, 2]
    for level in levels:
        at = table[table["level"] == level]
        assert at["area"].sum() == pytest.approx(sum(AREAS.values()), rel=1e-5)
        per_surface = at.groupby("surface", observed=False)["area"].sum()
        assert per_surface.to_dict() == pytest.approx(AREAS, rel=1e-5)
    # Every node lies on its own part, in the body's coordinates.
    for name, (lo, hi, _) in PARTS.items():
        own = table[table["surface"] == name][["x", "y", "z"]].to_numpy()
        assert np.all(own >= np.array(lo) - 1e-5) and np.all(own <= np.array(hi) + 1e-5)
    normals = table[["nx", "ny", "nz"]].to_numpy(np.float64)
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1, rtol=1e-6)


def test_forest_units(result):
    body, forest = result.to_dataframe("body"), result.to_dataframe(units="forest")
    scale, offset = result.frame.scale, np.array(result.frame.offset)
    np.testing.assert_allclose(forest["area"] * scale**2, body["area"], rtol=1e-6)
    np.testing.assert_allclose(forest[["x", "y", "z"]] * scale + offset, body[["x", "y", "z"]], atol=1e-5)
    pd.testing.assert_frame_equal(forest.drop(columns=["x", "y", "z", "area"]),
                                  body.drop(columns=["x", "y", "z", "area"]))
    with pytest.raises(ValueError, match="units must be one of 'body', 'forest'; got 'mm'"):
        result.to_dataframe("mm")


@pytest.mark.parametrize(
    "options, parameter, message",
    [
        ({"spacing": 0}, "spacing", "argument --spacing: '0' must be above 0"),
        ({"spacing": float("nan")}, "spacing", "argument --spacing: 'nan' must be above 0"),
        ({"depth": 13}, "depth", "argument --depth: must be at most 12, got 13"),
        ({"depth": np.int64(-1)}, "depth", "argument --depth: '-1' must be at least 0"),
        ({"depth": 2.5}, "depth", "argument --depth: '2.5' is not an integer"),
        ({"spacing": 1, "roots": 3}, "roots", "argument --roots: not allowed with argument --spacing"),
        ({"node_area": 1, "min_node_area": 2}, "min_node_area",
         "argument --min-node-area: must not exceed --node-area"),
        ({"surface_level": {"long": 3}}, "surface_level",
         "argument --surface-level: long=3 is deeper than --depth 2"),
        ({"refine_box": [(0, 0, 0, 1, 1, 1, 3)]}, "refine_box",
         "argument --refine-box: level 3 is deeper than --depth 2"),
        ({"refine_box": [(0, 0, 0, 1, 1, 1)]}, "refine_box", "argument --refine-box: takes 7 values"),
        ({"refine_box": (0, 0, 0, 1, 1, 1, 1)}, "refine_box", "argument --refine-box: takes 7 values, got 0"),
        ({"bands": "3:2"}, "bands", "argument --bands: level 3 is deeper than --depth 2"),
        ({"normals": "guess"}, "normals", "argument --normals: invalid choice: 'guess'"),
        ({"quiet": 1}, "quiet", "argument -q/--quiet: takes True or False, got 1"),
        ({"room": [2]}, "room", "argument --room: takes a number or text, got list [2]"),
        ({"memory": "lots"}, "memory", "argument --memory: 'lots' is not a size such as 8G"),
        ({"frobnicate": 1}, "frobnicate", "unknown option 'frobnicate'; the options are bands, block_size"),
    ],
)
def test_bad_options_raise_the_commands_message(tmp_path, parts, options, parameter, message, capsys):
    with pytest.raises(OptionError) as raised:
        run(parts, tmp_path / "out", **({"depth": 2} | options))
    assert isinstance(raised.value, ValueError) and str(raised.value).startswith(message)
    assert raised.value.parameter == parameter
    assert not (tmp_path / "out").exists() and capsys.readouterr().err == ""


def test_bad_input_is_a_road_error(tmp_path):
    with pytest.raises(RoadError, match=f"^{tmp_path / 'none.krin'} does not exist$"):
        run(tmp_path / "none.krin")


def test_options_reach_the_road(parts):
    deeper = run([parts / "long.stl", str(parts / "cube.stl")], quiet=True, no_pictures=True, depth=3,
                 surface_level=["long=1"], normals="winding", outward=True)
    assert deeper.forest.max_lvl == 3 and deeper.warnings == []
    table = deeper.to_dataframe()
    # long refined to level 1: only the cube's nodes reach level 3.
    deepest = table.groupby("surface", observed=False)["level"].max()
    assert deepest["cube"] == 3 and deepest["long"] < 3
    assert sorted(table["level"].unique()) == [0, 1, 2, 3]


def test_to_pyvista_names_the_extra_without_it(result, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyvista", None)
    with pytest.raises(ImportError, match=r"pip install 'orvex\[pyvista\]'"):
        result.to_pyvista()


def test_to_pyvista(result):
    pytest.importorskip("pyvista")
    points = result.to_pyvista()
    table = result.to_dataframe()
    np.testing.assert_array_equal(points.points, table[["x", "y", "z"]].to_numpy())
    np.testing.assert_array_equal(points["surface"], result.surface)
    np.testing.assert_array_equal(points["area"], table["area"])



def test_a_case_file_and_options_over_it(tmp_path, parts):
    case = tmp_path / "case.toml"
    case.write_text("depth = 1\nno-pictures = true\nquiet = true\n")
    assert run(parts, config=case).forest.max_lvl == 1
    assert run(parts, config=str(case), depth=2).forest.max_lvl == 2


def test_threads_set_the_native_count_once_and_change_no_file(tmp_path, parts):
    # A fresh interpreter: the native library reads its count once per process.
    done = run_python(f"""
        import json, os
        from orvex._zorvex.octree import thread_count
        from orvex.road import run
        os.environ["ORVEX_THREADS"] = "5"
        first = run({str(parts)!r}, {str(tmp_path / "two")!r}, threads=2, quiet=True, depth=2)
        second = run({str(parts)!r}, {str(tmp_path / "three")!r}, threads=3, quiet=True, depth=2)
        print(json.dumps([thread_count(), first.warnings, second.warnings]))
    """)
    assert done.returncode == 0, done.stderr
    count, first, second = json.loads(done.stdout.splitlines()[-1])
    assert count == 2
    assert not any("--threads" in w for w in first)
    assert ("--threads 3: this process's native library already works on 2 threads (it reads the count once); "
            "the run goes on with them") in second
    one = orvex_nodes(parts, "--out", tmp_path / "one", "--depth", 2, "--threads", 1)
    assert one.returncode == 0, one.stderr
    for name in ("nodes.vtp", "nodes.npz", "blocks.vtu", "blocks.obj", "nodes_front.png", "slice_y.png"):
        made = [(tmp_path / run_ / name).read_bytes() for run_ in ("one", "two", "three")]
        assert made[0] == made[1] == made[2], name
